// The signed-in body: the import card until a file is loaded, then the
// editor's sections from the media card down to the render row. Layout only:
// each card is its own component, and what they show is derived next to the
// edit document (edit/renderRequest.ts) or kept in the activity reducer.
import { useEffect, useState } from 'preact/hooks';
import type { ProjectRow } from '../cloud/types';
import { CommandCard } from './CommandCard';
import { useI18n } from './common/i18n';
import type { Activity } from './edit/activity';
import type { RecentEdit } from './edit/persistence';
import { outputMsOfDocument, shownPlanOf } from './edit/renderRequest';
import { useEditDocument, useEditStore } from './edit/store';
import { FileCard } from './FileCard';
import { HandEditList } from './HandEditList';
import { useEditingKeys } from './hooks/useEditingKeys';
import type { EditorOperations } from './hooks/useEditorOperations';
import { ImportStart } from './ImportStart';
import { PlayerPanel } from './player/PlayerPanel';
import { PlayerModel } from './player/playerModel';
import { TimelineContext, TimelineModel } from './player/timelineModel';
import { usePlayingWord } from './player/usePlayingWord';
import { ProblemLine } from './ProblemLine';
import { ProjectCard } from './ProjectCard';
import { RenderArea } from './RenderArea';
import { SettingsCard } from './SettingsCard';
import { ShortcutsSheet } from './ShortcutsSheet';
import { SourceLostNotice } from './SourceLostNotice';
import { TemplatesCard } from './TemplatesCard';
import { TranscriptCard } from './TranscriptCard';
import { UndoBar } from './UndoBar';
import './EditorSections.css';

export interface EditorSectionsProps {
  activity: Activity;
  operations: EditorOperations;
  projects: readonly ProjectRow[];
  recent: readonly RecentEdit[];
  /** The last save of the edit on this computer was refused. */
  saveFailed?: boolean;
}

export function EditorSections({ activity, operations, projects, recent, saveFailed = false }: EditorSectionsProps) {
  const i18n = useI18n();
  const doc = useEditDocument();
  const store = useEditStore();
  const source = doc.source;
  const [player] = useState(() => new PlayerModel());
  const sourcePath = source?.path ?? null;
  // The media commands answer only for files this run has opened; a restored edit's file is opened again first.
  const ready = sourcePath !== null && activity.readyPath === sourcePath;
  useEffect(() => {
    void player.show(ready ? sourcePath : null);
  }, [player, sourcePath, ready]);
  useEffect(() => () => player.dispose(), [player]);
  const [timeline] = useState(() => new TimelineModel());
  useEditingKeys({ store, player, timeline }, source !== null);
  const playingWord = usePlayingWord(player, doc.words);

  if (!source) return <ImportStart activity={activity} operations={operations} recent={recent} />;

  return (
    <TimelineContext.Provider value={timeline}>
    <div class="ql-editor">
      <div class="ql-editor-main">
      <UndoBar />
      {saveFailed && <ProblemLine problem={{ key: 'msgSaveFailed', detail: null }} class="ql-editor-problem" />}
      {activity.sourceLost && activity.sourceLost.path === source.path && (
        <SourceLostNotice lost={activity.sourceLost} onLocate={() => void operations.locate()} />
      )}
      <PlayerPanel
        model={player}
        ready={ready}
        source={source}
        plan={shownPlanOf(doc)}
        preset={doc.renderPreset}
        quality={doc.quality}
        words={doc.words}
        deletedWords={doc.deletedWords}
        outputMs={outputMsOfDocument(doc)}
        timeline={timeline}
      />
      <HandEditList timeline={timeline} player={player} />
      <ShortcutsSheet timeline={timeline} />
      </div>
      <div class="ql-editor-side">
      {/* First in the side column, so it is a few Tab presses from the top however long the transcript is. */}
      <RenderArea doc={doc} activity={activity} operations={operations} i18n={i18n} player={player} />
      <FileCard source={source} activity={activity} operations={operations} recent={recent} />

      <TranscriptCard
        playingWord={playingWord}
        onWordPressed={(index) => {
          const word = doc.words?.[index];
          if (word && player.state.mode !== 'result') player.seek(word.startMs / 1000);
        }}
        words={doc.words}
        deletedWords={doc.deletedWords}
        transcriptCuts={doc.transcriptCuts}
        transcribing={activity.transcribing}
        transcribeProgress={activity.transcribeProgress}
        problem={activity.transcriptProblem}
        onTranscribe={() => void operations.transcribe()}
        onCancelTranscribe={() => operations.cancelTranscribe()}
        onToggleWord={(index) => store.edit({ type: 'wordToggled', index })}
        onApplyCuts={() => store.edit({ type: 'cutsApplied' })}
      />

      {projects.length > 0 && <ProjectCard projects={projects} selected={doc.selectedProjectId} />}
      <TemplatesCard operations={operations} />
      <CommandCard activity={activity} operations={operations} />
      <SettingsCard />
      </div>
    </div>
    </TimelineContext.Provider>
  );
}
