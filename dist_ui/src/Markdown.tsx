import { renderMarkdown } from "./markdown";

// A markdown text drawn as sanitised HTML.
export function Markdown({ text, className }: { text: string | undefined; className?: string }) {
  return <div className={className ?? "q-md"} dangerouslySetInnerHTML={{ __html: renderMarkdown(text) }} />;
}
