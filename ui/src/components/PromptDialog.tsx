import { useRef, useState, useSyncExternalStore } from "react";
import type { FormEvent } from "react";
import type { PagePrompt, PagePrompts } from "../pagePrompts";
import { useModalDialog } from "./useModalDialog";

export const FOLDER_PATH_LABEL = "Folder path";
export const FOLDER_PATH_HELP = "Type the full path of a folder on this computer; a browser page cannot browse its folders.";

/** The page's own dialog for what its shell asked the page to ask: one at a time, the oldest first. */
export function PromptDialog({ prompts }: { prompts: PagePrompts }) {
  const prompt = useSyncExternalStore(prompts.subscribe, prompts.current);
  if (!prompt) return null;
  return <PromptForm key={prompt.id} prompt={prompt} prompts={prompts} />;
}

function PromptForm({ prompt, prompts }: { prompt: PagePrompt; prompts: PagePrompts }) {
  const [path, setPath] = useState(prompt.kind === "folder" ? prompt.defaultPath : "");
  const form = useRef<HTMLFormElement>(null);
  const cancel = () => prompts.answer(false);
  useModalDialog(form, true, cancel);
  const titleId = `page-prompt-${prompt.id}-title`;
  const detailId = `page-prompt-${prompt.id}-detail`;
  const fieldId = `page-prompt-${prompt.id}-path`;

  const submit = (event: FormEvent) => {
    event.preventDefault();
    prompts.answer(true, path);
  };

  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && cancel()}>
      <form
        ref={form}
        className="dialog prompt-dialog"
        role={prompt.kind === "confirm" ? "alertdialog" : "dialog"}
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={prompt.kind === "confirm" ? detailId : undefined}
        tabIndex={-1}
        onSubmit={submit}
      >
        <header className="dialog-head">
          <div className="dialog-titles">
            <h2 id={titleId}>{prompt.title}</h2>
          </div>
        </header>
        {prompt.kind === "confirm" ? (
          <p className="prompt-message" id={detailId}>
            {prompt.message}
          </p>
        ) : (
          <div className="field">
            <label htmlFor={fieldId}>{FOLDER_PATH_LABEL}</label>
            <input
              id={fieldId}
              type="text"
              aria-describedby={detailId}
              data-autofocus
              spellCheck={false}
              autoComplete="off"
              value={path}
              onChange={(e) => setPath(e.target.value)}
            />
            <small id={detailId}>{FOLDER_PATH_HELP}</small>
          </div>
        )}
        <footer className="dialog-buttons">
          <button type="button" onClick={cancel}>
            Cancel
          </button>
          <button type="submit" className="primary" data-autofocus={prompt.kind === "confirm" ? "" : undefined}>
            OK
          </button>
        </footer>
      </form>
    </div>
  );
}
