#!/usr/bin/env bash
# Starts the local cloud (unless one already answers) and the program.
# The local cloud keeps running in the background after the program ends, so
# the next start finds it; its data live in the data folder below.
set -euo pipefail
cd "$(dirname "$0")/.."

cloud=build/bin/quarlo-localcloud
port=${QUARLO_LOCALCLOUD_PORT:-54321}
data_dir=${QUARLO_LOCALCLOUD_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/quarlo-localcloud}
args=(--port "$port" --data-dir "$data_dir")

config=$("$cloud" "${args[@]}" --print-config)
setting() { node -e 'const c = JSON.parse(process.argv[1]); process.stdout.write(c[process.argv[2]]);' "$config" "$1"; }
backend_url=$(setting backendUrl)

answering() {
  node -e 'fetch(process.argv[1] + "/health", { signal: AbortSignal.timeout(2000) })
    .then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))' "$backend_url"
}

if ! answering; then
  mkdir -p "$data_dir"
  setsid nohup "$cloud" "${args[@]}" >>"$data_dir/localcloud.log" 2>&1 </dev/null &
  for _ in $(seq 1 100); do
    answering && break
    sleep 0.1
  done
  if ! answering; then
    echo "quarlo-localcloud did not start; see $data_dir/localcloud.log" >&2
    exit 1
  fi
fi

export QUARLO_BACKEND_URL=$backend_url
QUARLO_BACKEND_PUBLIC_KEY=$(setting backendPublicKey)
QUARLO_SERVICE_BASE_URL=$(setting serviceBaseUrl)
export QUARLO_BACKEND_PUBLIC_KEY QUARLO_SERVICE_BASE_URL
exec build/bin/quarlo "$@"
