// A web flow's steps (placeholder until the step editor lands).

import type { Definition } from "./definition";
import type { Issue } from "./issues";
import type { Catalogue } from "./nodespec";
import type { Selection } from "./selection";

export interface WebProps {
  def: Definition;
  catalogue: Catalogue | null;
  selection: Selection;
  marked?: Set<string>;
  issues?: Issue[];
  onSelect: (s: Selection) => void;
  onChange: (d: Definition | ((d: Definition) => Definition)) => void;
}

export default function WebSteps({ def }: WebProps) {
  return <p className="muted">{(def.steps ?? []).length} steps</p>;
}

export function WebItemProps(_: WebProps) {
  return null;
}
