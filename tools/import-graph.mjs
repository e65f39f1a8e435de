#!/usr/bin/env node
// The import graph of page/ (TypeScript imports) and native/src (#include
// lines): folder edges, cycles between folders and between files, and the
// largest files. `--check` exits 1 when any cycle exists.
//   node tools/import-graph.mjs [--check]
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');

function walk(folder, accept, files = []) {
  for (const name of readdirSync(folder)) {
    if (name === 'node_modules' || name === 'dist' || name === 'generated' || name.startsWith('.')) continue;
    const path = join(folder, name);
    if (statSync(path).isDirectory()) walk(path, accept, files);
    else if (accept(path)) files.push(path);
  }
  return files;
}

function pageGraph() {
  const base = join(root, 'page');
  const isSource = (path) => /\.(ts|tsx)$/.test(path) && !/\.(test|slow\.test|cloud\.test)\.tsx?$/.test(path);
  const files = walk(base, isSource);
  const resolveImport = (from, spec) => {
    const target = resolve(dirname(from), spec);
    for (const candidate of [target, `${target}.ts`, `${target}.tsx`, join(target, 'index.ts'), join(target, 'index.tsx')]) {
      if (existsSync(candidate) && statSync(candidate).isFile() && isSource(candidate)) return candidate;
    }
    return null;
  };
  const edges = new Map();
  for (const file of files) {
    const text = readFileSync(file, 'utf8');
    const targets = new Set();
    for (const match of text.matchAll(/(?:^|\n)\s*(?:import|export)\s[^'"]*?from\s*['"](\.[^'"]+)['"]|import\(\s*['"](\.[^'"]+)['"]\s*\)/g)) {
      const target = resolveImport(file, match[1] ?? match[2]);
      if (target) targets.add(target);
    }
    edges.set(file, targets);
  }
  return { base, edges };
}

function nativeGraph() {
  const base = join(root, 'native', 'src');
  const files = walk(base, (path) => /\.(cpp|hpp)$/.test(path));
  const edges = new Map();
  for (const file of files) {
    const targets = new Set();
    for (const match of readFileSync(file, 'utf8').matchAll(/^#include\s+"([^"]+)"/gm)) {
      const target = join(base, match[1]);
      if (existsSync(target)) targets.add(target);
    }
    edges.set(file, targets);
  }
  return { base, edges };
}

// Tarjan's strongly connected components; those of more than one node are cycles.
function cycles(edges) {
  let index = 0;
  const state = new Map();
  const stack = [];
  const found = [];
  const visit = (node) => {
    state.set(node, { index, low: index, onStack: true });
    index += 1;
    stack.push(node);
    for (const next of edges.get(node) ?? []) {
      if (!state.has(next)) {
        visit(next);
        state.get(node).low = Math.min(state.get(node).low, state.get(next).low);
      } else if (state.get(next).onStack) {
        state.get(node).low = Math.min(state.get(node).low, state.get(next).index);
      }
    }
    if (state.get(node).low === state.get(node).index) {
      const component = [];
      let member;
      do {
        member = stack.pop();
        state.get(member).onStack = false;
        component.push(member);
      } while (member !== node);
      if (component.length > 1) found.push(component.sort());
    }
  };
  for (const node of edges.keys()) if (!state.has(node)) visit(node);
  return found;
}

function folderEdges({ base, edges }) {
  const folderOf = (file) => relative(base, dirname(file)) || '.';
  const folders = new Map();
  for (const [file, targets] of edges) {
    const from = folderOf(file);
    if (!folders.has(from)) folders.set(from, new Set());
    for (const target of targets) if (folderOf(target) !== from) folders.get(from).add(folderOf(target));
  }
  return folders;
}

let anyCycle = false;
for (const [name, graph] of [['page', pageGraph()], ['native/src', nativeGraph()]]) {
  const folders = folderEdges(graph);
  console.log(`## ${name}\n\nFolder | imports\n--- | ---`);
  for (const folder of [...folders.keys()].sort()) console.log(`${folder} | ${[...folders.get(folder)].sort().join(', ') || '—'}`);
  const folderCycles = cycles(folders);
  const fileCycles = cycles(graph.edges).map((component) => component.map((file) => relative(graph.base, file)));
  anyCycle ||= folderCycles.length > 0 || fileCycles.length > 0;
  console.log(`\nFolder cycles: ${folderCycles.map((c) => c.join(' ↔ ')).join('; ') || 'none'}`);
  console.log(`File cycles: ${fileCycles.map((c) => c.join(' ↔ ')).join('; ') || 'none'}`);
  const sizes = [...graph.edges.keys()]
    .map((file) => [relative(graph.base, file), readFileSync(file, 'utf8').split('\n').length - 1])
    .sort((a, b) => b[1] - a[1])
    .slice(0, 8);
  console.log(`\nLargest files: ${sizes.map(([file, lines]) => `${file} ${lines}`).join(', ')}\n`);
}
if (process.argv.includes('--check') && anyCycle) process.exit(1);
