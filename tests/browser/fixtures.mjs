// The web flows the browser tests play, in the flow definition's JSON form, and
// the link keys they are reached under. The test server gets each saved under
// its own id, activated (all but the inactive one) and linked under its key.

export const KEY_SIGNUP = "signup-e2e";
export const KEY_INACTIVE = "inactive-e2e";
export const KEY_LAYOUT = "layout-e2e";
export const KEY_REDIRECT_LATER = "redirect-later-e2e";
export const KEY_REDIRECT_SCRIPT = "redirect-script-e2e";
export const KEY_BROKEN_START = "broken-start-e2e";
export const KEY_BLOCKS = "blocks-e2e";

export const signupFlow = {
  id: "5a4c2a8e-7d0b-4a51-9b8e-1f0b3c9d2e10",
  name: "Sign-up (browser test)",
  mode: "web",
  conf: { web_title: "Sign up", web_description: "Browser test flow", web_theme: "quelta_light", web_favicon_uri: "/favicon-e2e.png" },
  nodes: [
    {
      id: "brand",
      type: "uibrand",
      version: "0",
      name: "Brand",
      config: { name: "Acme Clinic", subname: "Patient sign-up", url_web: "", url_logo: "", footer_md: "© Acme Clinic · [Privacy](/privacy)" },
      input_flow: true,
    },
  ],
  steps: [
    {
      id: "s1",
      order: 1,
      name: "About you",
      config: { progress_on: true, progress: 50, next_label: "Continue", back_label: "" },
      blocks: [
        { id: "b1", step_id: "s1", type: "markdown", markdown: "## Tell us about you\nWe only need a few details." },
        { id: "b2", step_id: "s1", type: "input-text", label: "Your name", key: "name", required: true },
        { id: "b3", step_id: "s1", type: "input-checkbox", label: "Send me news", key: "news" },
      ],
      handlers: [
        { id: "h1", mode: "init", type: "node", order: 1, enabled: true, node_id: "brand" },
        { id: "h2", mode: "next", type: "step", order: 1, enabled: true, step_id: "s2" },
      ],
    },
    // No brand node here: the page keeps the brand of step 1.
    {
      id: "s2",
      order: 2,
      name: "Summary",
      config: { progress_on: true, progress: 100, next_label: "Finish", back_label: "Change" },
      blocks: [{ id: "b4", step_id: "s2", type: "markdown", markdown: "## Thanks\nHello **${web:name||stranger}**, you are all set." }],
      handlers: [
        { id: "h4", mode: "back", type: "step", order: 1, enabled: true, step_id: "s1" },
        { id: "h5", mode: "next", type: "redirect", order: 1, enabled: true, redirect: "/thanks-e2e", immediate: true },
      ],
    },
  ],
};

export const inactiveFlow = { ...signupFlow, id: "6b5d3b9f-8e1c-4b62-8c9f-2a1c4d0e3f21", name: "Inactive (browser test)" };

// A page of its own layout: a text column beside a steps column that starts
// at the flow's second step, and a link row below.
export const layoutFlow = {
  id: "7c6e4ca0-9f2d-4c73-9da0-3b2d5e1f4032",
  name: "Layout (browser test)",
  mode: "web",
  conf: { web_title: "Layout page", web_theme: "nord_dark" },
  nodes: [],
  steps: [
    {
      id: "first", order: 1, name: "First", config: {},
      blocks: [{ id: "f1", step_id: "first", type: "markdown", markdown: "## Never shown first" }],
      handlers: [],
    },
    {
      id: "start", order: 2, name: "Start here", config: {},
      blocks: [
        { id: "t1", step_id: "start", type: "markdown", markdown: "## Pick a colour" },
        {
          id: "t2", step_id: "start", type: "input-choice", label: "Colour", key: "colour", required: true,
          options: [{ value: "red", text: "Red", desc: "" }, { value: "blue", text: "Blue", desc: "Like the sea" }],
        },
      ],
      handlers: [{ id: "g1", mode: "next", type: "step", order: 1, enabled: true, step_id: "done" }],
    },
    {
      id: "done", order: 3, name: "Done", config: {},
      blocks: [{ id: "d1", step_id: "done", type: "markdown", markdown: "## You chose ${web:colour}" }],
      handlers: [],
    },
  ],
  layout: {
    rows: [
      { id: "top", pid: "", order: 1, direction: "row", align: "start", width: 100 },
      { id: "side", pid: "top", order: 1, direction: "col", align: "start", width: 33 },
      { id: "main", pid: "top", order: 2, direction: "col", align: "start", width: 66 },
      { id: "foot", pid: "", order: 2, direction: "row", align: "center", width: 100 },
      { id: "foot-links", pid: "foot", order: 1, direction: "row", align: "center", width: 100 },
    ],
    elements: [
      { id: "intro", rid: "side", order: 1, width: 100, kind: "md", conf: { markdown: "### About this page\nIt has **two** columns." } },
      { id: "flow", rid: "main", order: 1, width: 100, kind: "steps", conf: { start_step_id: "start" } },
      { id: "help", rid: "foot-links", order: 1, width: 50, kind: "url", conf: { url: "/help-e2e", text: "Help" } },
      { id: "bad", rid: "foot-links", order: 2, width: 50, kind: "url", conf: { url: "javascript:window.__xss=6", text: "Bad link" } },
    ],
  },
};

// The layout page with a steps element whose start step the flow lacks: the
// first step request fails on the server.
export const brokenStartFlow = {
  ...layoutFlow,
  id: "a0917fd3-c250-4fa6-a0d3-6e5081427365",
  name: "Broken start step (browser test)",
  layout: {
    ...layoutFlow.layout,
    elements: layoutFlow.layout.elements.map((e) => (e.kind === "steps" ? { ...e, conf: { start_step_id: "missing" } } : e)),
  },
};

// Every input block type, each required, and a summary of what arrived.
const inputBlocks = [
  { id: "i1", type: "input-text", label: "Text", key: "text" },
  { id: "i2", type: "input-password", label: "Password", key: "password" },
  { id: "i3", type: "input-textarea", label: "Long text", key: "long" },
  { id: "i4", type: "input-select", label: "Size", key: "size", options: [{ value: "s", text: "Small" }, { value: "l", text: "Large" }] },
  { id: "i5", type: "input-choice", label: "Plan", key: "plan", options: [{ value: "free", text: "Free" }, { value: "paid", text: "Paid" }] },
  { id: "i6", type: "input-yes-no", label: "Member", key: "member" },
  { id: "i7", type: "input-checkbox", label: "I agree", key: "agree" },
  { id: "i8", type: "input-switch", label: "Reminders", key: "remind" },
];
export const blocksFlow = {
  id: "b1a28fe4-d361-4ab7-b1e4-7f61925387a6",
  name: "Every block (browser test)",
  mode: "web",
  conf: { web_title: "Every block" },
  nodes: [],
  steps: [
    {
      id: "form", order: 1, name: "Form", config: {},
      blocks: [
        { id: "i0", step_id: "form", type: "markdown", markdown: "## Every block" },
        ...inputBlocks.map((b) => ({ ...b, step_id: "form", required: true })),
      ],
      handlers: [{ id: "n", mode: "next", type: "step", order: 1, enabled: true, step_id: "summary" }],
    },
    {
      id: "summary", order: 2, name: "Summary", config: {},
      blocks: [{
        id: "o1", step_id: "summary", type: "markdown",
        markdown: "## Received\n\n" + inputBlocks.map((b) => `${b.key}=\${web:${b.key}}`).join("; "),
      }],
      handlers: [],
    },
  ],
};

// One step whose Next goes to `redirect`, at once or after a notice.
function redirectFlow({ id, name, redirect, immediate }) {
  return {
    id,
    name,
    mode: "web",
    conf: { web_title: name },
    nodes: [],
    steps: [
      {
        id: "only", order: 1, name: "Only", config: { next_label: "Go" },
        blocks: [{ id: "m", step_id: "only", type: "markdown", markdown: "## Where next" }],
        handlers: [{ id: "r", mode: "next", type: "redirect", order: 1, enabled: true, redirect, immediate }],
      },
    ],
  };
}

// The validator accepts a scheme followed by anything that does not begin with
// "/", so a flow can hold a "javascript:" redirect; the page must not follow it.
export const redirectLaterFlow = redirectFlow({
  id: "8d7f5db1-a03e-4d84-8eb1-4c3e6f205143", name: "Redirect later (browser test)",
  redirect: "https://example.invalid/done?from=e2e", immediate: false,
});
export const redirectScriptFlow = redirectFlow({
  id: "9e806ec2-b14f-4e95-9fc2-5d4f70316254", name: "Redirect to script (browser test)",
  redirect: "javascript:window.__xss=5", immediate: true,
});

// key -> { flow, active }
export const links = {
  [KEY_SIGNUP]: { flow: signupFlow, active: true },
  [KEY_INACTIVE]: { flow: inactiveFlow, active: false },
  [KEY_LAYOUT]: { flow: layoutFlow, active: true },
  [KEY_REDIRECT_LATER]: { flow: redirectLaterFlow, active: true },
  [KEY_REDIRECT_SCRIPT]: { flow: redirectScriptFlow, active: true },
  [KEY_BROKEN_START]: { flow: brokenStartFlow, active: true },
  [KEY_BLOCKS]: { flow: blocksFlow, active: true },
};
