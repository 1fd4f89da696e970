// The two views of one flow: the flow being edited and the runs recorded of
// it, each at its own address.

import { href } from "../router";
import "../runs.css";

export function FlowTabs({ flowId, current }: { flowId: string; current: "flow" | "runs" }) {
  const tabs = [
    { id: "flow", label: "Flow", to: href("flows", flowId, "view") },
    { id: "runs", label: "Runs", to: href("flows", flowId, "runs") },
  ];
  return (
    <nav className="flow-tabs" aria-label="Flow views">
      {tabs.map((t) => (
        <a key={t.id} href={t.to} aria-current={t.id === current ? "page" : undefined}>
          {t.label}
        </a>
      ))}
    </nav>
  );
}
