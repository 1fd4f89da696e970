// A flow's "Runs" tab: the runs recorded of this flow, and one of them.

import { useEffect, useState } from "react";
import { readFlow } from "../flows";
import { href } from "../router";
import RunPage from "../screens/RunPage";
import { RunList } from "../screens/Runs";
import { ErrorText } from "../ui";
import { FlowTabs } from "./FlowTabs";
import "./editor.css";

export default function RunsTab({ flowId, runId }: { flowId: string; runId?: string }) {
  const [name, setName] = useState("");
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    void readFlow(flowId).then((a) => {
      if (!live) return;
      if (a.ok && a.data) setName(a.data.name);
      else setError(a.error);
    });
    return () => {
      live = false;
    };
  }, [flowId]);
  const list = href("flows", flowId, "runs");
  return (
    <div className="flow-runs">
      <div className="editor-toolbar">
        <a href={href("flows")} className="muted">
          Flows
        </a>
        <h1>{name || flowId}</h1>
      </div>
      <FlowTabs flowId={flowId} current="runs" />
      <ErrorText text={error} />
      {runId ? (
        <RunPage id={runId} back={{ href: list, label: "Runs of this flow" }} nested />
      ) : (
        <RunList flowId={flowId} runHref={(r) => href("flows", flowId, "runs", r.id)} />
      )}
    </div>
  );
}
