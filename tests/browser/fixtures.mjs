// The web flows the browser tests play, in the flow definition's JSON form, and
// the link keys they are reached under. The fake link server plays them; a
// real server gets them saved, activated (all but the inactive one) and linked.

export const KEY_SIGNUP = "signup-e2e";
export const KEY_INACTIVE = "inactive-e2e";

export const signupFlow = {
  id: "5a4c2a8e-7d0b-4a51-9b8e-1f0b3c9d2e10",
  name: "Sign-up (browser test)",
  mode: "web",
  conf: { web_title: "Sign up", web_description: "Browser test flow", web_theme: "quelta_light" },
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
    {
      id: "s2",
      order: 2,
      name: "Summary",
      config: { progress_on: true, progress: 100, next_label: "Finish", back_label: "Change" },
      blocks: [{ id: "b4", step_id: "s2", type: "markdown", markdown: "## Thanks\nHello **${web:name||stranger}**, you are all set." }],
      handlers: [
        { id: "h3", mode: "init", type: "node", order: 1, enabled: true, node_id: "brand" },
        { id: "h4", mode: "back", type: "step", order: 1, enabled: true, step_id: "s1" },
        { id: "h5", mode: "next", type: "redirect", order: 1, enabled: true, redirect: "/thanks-e2e", immediate: true },
      ],
    },
  ],
};

export const inactiveFlow = { ...signupFlow, id: "6b5d3b9f-8e1c-4b62-8c9f-2a1c4d0e3f21", name: "Inactive (browser test)" };

// key -> { flow, active }
export const links = {
  [KEY_SIGNUP]: { flow: signupFlow, active: true },
  [KEY_INACTIVE]: { flow: inactiveFlow, active: false },
};
