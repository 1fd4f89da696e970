import { describe, expect, it } from "vitest";
import { renderMarkdown } from "./markdown";

describe("renderMarkdown", () => {
  it("renders markdown", () => {
    const html = renderMarkdown("# Title\n\nHello **world** [link](https://x.test)");
    expect(html).toContain("<h1>Title</h1>");
    expect(html).toContain("<strong>world</strong>");
    expect(html).toContain('href="https://x.test"');
  });

  it.each([
    "<script>window.__xss=1</script>",
    '<img src=x onerror="window.__xss=1">',
    "[click](javascript:window.__xss=1)",
    '<a href="javascript:window.__xss=1">a</a>',
    '<iframe src="javascript:window.__xss=1"></iframe>',
    '<svg><script>window.__xss=1</script></svg>',
    '<div onmouseover="window.__xss=1">x</div>',
    "<style>body{display:none}</style>",
    '<form action="https://evil.test"><input name=p></form>',
  ])("strips %s", (probe) => {
    const html = renderMarkdown(`Hello ${probe} there`);
    const doc = document.createElement("div");
    doc.innerHTML = html;
    expect(doc.querySelector("script,iframe,style,form,input")).toBeNull();
    for (const el of Array.from(doc.querySelectorAll("*"))) {
      for (const a of Array.from(el.attributes)) {
        expect(a.name.startsWith("on")).toBe(false);
        expect(a.value.toLowerCase()).not.toContain("javascript:");
      }
    }
  });

  it("empty text gives empty html", () => {
    expect(renderMarkdown("")).toBe("");
    expect(renderMarkdown(undefined)).toBe("");
  });
});
