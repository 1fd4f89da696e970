// The controls of the editing actions: Undo and Redo in the toolbar, the
// group of picked nodes in the properties column, the keyboard-shortcut sheet
// and the question asked before unsaved changes are left.

import { useEffect, useState } from "react";
import { guardLeaving } from "../router";
import { Dialog } from "../ui";
import type { ActionId, EditAction } from "./actions";
import { keyText } from "./shortcuts";
import type { Shortcut } from "./shortcuts";

type Actions = Record<ActionId, EditAction>;

function ActionButton({ action }: { action: EditAction }) {
  const keys = action.keys.length > 0 ? ` (${keyText(action.keys[0])})` : "";
  return (
    <button type="button" disabled={!action.enabled} title={action.title + keys} onClick={action.run}>
      {action.name}
    </button>
  );
}

// Undo, Redo and the shortcut sheet's button, for the toolbar.
export function HistoryButtons({ actions, onShortcuts }: { actions: Actions; onShortcuts: () => void }) {
  return (
    <span className="history-buttons">
      <ActionButton action={actions.undo} />
      <ActionButton action={actions.redo} />
      <button type="button" onClick={onShortcuts} title="Keyboard shortcuts (?)" aria-label="Keyboard shortcuts">
        ?
      </button>
    </span>
  );
}

// The properties column while several nodes are picked.
export function PickedNodes({ count, actions }: { count: number; actions: Actions }) {
  return (
    <section className="picked-nodes" aria-label="Selected nodes">
      <h2>{count} nodes selected</h2>
      <p className="muted">Drag one of them to move them all; Shift-click a node to add it or take it out.</p>
      <div className="buttons">
        {(["copy", "cut", "duplicate", "remove"] as const).map((id) => (
          <ActionButton key={id} action={actions[id]} />
        ))}
      </div>
    </section>
  );
}

// The keyboard shortcuts of the editor, as the dispatch has them.
export function ShortcutSheet({ shortcuts, onClose }: { shortcuts: Shortcut[]; onClose: () => void }) {
  return (
    <Dialog title="Keyboard shortcuts" onClose={onClose}>
      <table className="shortcut-sheet">
        <tbody>
          {shortcuts.map((s) => (
            <tr key={s.label}>
              <th scope="row">{s.label}</th>
              <td>
                {s.keys.map((k, i) => (
                  <span key={k}>
                    {i > 0 && " or "}
                    <kbd>{keyText(k)}</kbd>
                  </span>
                ))}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <p className="muted">Shift-click or Shift-drag on the canvas selects several nodes. In a text field its own keys apply.</p>
      <div className="buttons">
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}

// While `dirty`, leaving the flow by any route asks whether to save, discard
// or stay (a reload or closing the page gets the browser's own question).
export function LeaveGuard({ dirty, save }: { dirty: boolean; save: () => Promise<boolean> }) {
  const [answer, setAnswer] = useState<((leave: boolean) => void) | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    if (!dirty) return;
    const before = (e: BeforeUnloadEvent) => e.preventDefault();
    window.addEventListener("beforeunload", before);
    const unguard = guardLeaving((_, a) => setAnswer(() => a));
    return () => {
      window.removeEventListener("beforeunload", before);
      unguard();
    };
  }, [dirty]);
  if (!answer) return null;
  const reply = (leave: boolean) => {
    setAnswer(null);
    answer(leave);
  };
  return (
    <Dialog title="Leave without saving?" onClose={() => reply(false)}>
      <p>This flow has unsaved changes.</p>
      <div className="buttons">
        <button type="button" onClick={() => reply(false)}>
          Stay
        </button>
        <button type="button" className="danger" onClick={() => reply(true)}>
          Discard changes
        </button>
        <button
          type="button"
          className="primary"
          disabled={saving}
          onClick={() => {
            setSaving(true);
            // A refused save stays here, with its error in the toolbar.
            void save().then((ok) => {
              setSaving(false);
              reply(ok);
            });
          }}
        >
          {saving ? "Saving…" : "Save and leave"}
        </button>
      </div>
    </Dialog>
  );
}
