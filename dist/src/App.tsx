// The frame of the editor: the log-in view while logged out; otherwise the
// navigation, the top bar with "Log out", and the view the fragment names.
// Screens other than the dashboard and the flow list load when first opened.

import { lazy, Suspense, useEffect, useMemo, useState } from "react";
import type { ComponentType } from "react";
import { href, leave, useRoute } from "./router";
import { logOut, useSession } from "./session";
import { applyTheme, currentTheme, EDITOR_THEMES } from "./theme";
import { Loading, Notices } from "./ui";
import { Login } from "./screens/Login";
import { Dashboard } from "./screens/Dashboard";
import { Flows } from "./screens/Flows";
import { readFlowAhead } from "./flows";

const Links = lazy(() => import("./screens/Links"));
const Webhooks = lazy(() => import("./screens/Webhooks"));
const Schedules = lazy(() => import("./screens/Schedules"));
const EventTriggers = lazy(() => import("./screens/EventTriggers"));
const Events = lazy(() => import("./screens/Events"));
const Stores = lazy(() => import("./screens/Stores"));
const Variables = lazy(() => import("./screens/Variables"));
const Users = lazy(() => import("./screens/Users"));
const Runs = lazy(() => import("./screens/Runs"));
const RunsTab = lazy(() => import("./editor/RunsTab"));

// Navigation sections: fragment segment, label, screen (given the route's
// remaining segments).
const SECTIONS: { path: string; label: string; screen: ComponentType<{ args: string[] }> }[] = [
  { path: "dashboard", label: "Dashboard", screen: Dashboard },
  { path: "flows", label: "Flows", screen: FlowsSection },
  { path: "runs", label: "Runs", screen: Runs },
  { path: "links", label: "Links", screen: Links },
  { path: "webhooks", label: "Webhooks", screen: Webhooks },
  { path: "schedules", label: "Schedules", screen: Schedules },
  { path: "triggers", label: "Event triggers", screen: EventTriggers },
  { path: "events", label: "Events", screen: Events },
  { path: "stores", label: "Stores", screen: Stores },
  { path: "vars", label: "Variables", screen: Variables },
  { path: "users", label: "Users", screen: Users },
];

// The flow editor's code: loaded once the flow list shows (or a flow is
// opened directly) and then kept. It is no lazy component: a component that
// suspends holds its content back for a while after it has loaded, and the
// editor should draw as soon as its flow is read.
type EditorModule = typeof import("./editor/Editor");
let editorModule: EditorModule | null = null;
const loadEditor = () => import("./editor/Editor").then((m) => (editorModule = m));

// The flow list, a flow's editor, or its "Runs" tab: the flow and the node
// catalogue are read while the code loads.
function FlowsSection({ args }: { args: string[] }) {
  const id = args[0];
  const [editor, setEditor] = useState(editorModule);
  useMemo(() => {
    if (!id) return;
    readFlowAhead(id);
    void loadEditor().then((m) => m.loadCatalogue());
  }, [id]);
  useEffect(() => {
    if (!editor) void loadEditor().then(setEditor);
  }, [editor]);
  if (!id) return <Flows />;
  if (args[1] === "runs") return <RunsTab flowId={id} runId={args[2]} />;
  if (!editor) return <Loading />;
  return <editor.default id={id} nodeId={args[2]} />;
}

function NotFound() {
  return (
    <>
      <h1>No such view</h1>
      <p>
        <a href={href("dashboard")}>Go to the dashboard</a>
      </p>
    </>
  );
}

export function App() {
  const session = useSession();
  const route = useRoute();
  const [menuOpen, setMenuOpen] = useState(false);
  const section = route[0] ?? "dashboard";

  useEffect(() => setMenuOpen(false), [route.join("/")]);
  // A page opened on a flow starts loading the editor while the session starts.
  useEffect(() => {
    if (section === "flows") void loadEditor();
  }, [section]);

  if (session.starting) {
    return (
      <main className="center">
        <Loading />
      </main>
    );
  }
  if (!session.user) {
    return (
      <>
        <Login />
        <Notices />
      </>
    );
  }
  const current = SECTIONS.find((s) => s.path === (section === "login" ? "dashboard" : section));
  const Screen = current?.screen ?? NotFound;
  return (
    <div className={menuOpen ? "frame menu-open" : "frame"}>
      <header className="topbar">
        <button
          type="button"
          className="menu-button"
          aria-expanded={menuOpen}
          aria-controls="nav"
          onClick={() => setMenuOpen(!menuOpen)}
        >
          Menu
        </button>
        <span className="brand">Quelta</span>
        <select aria-label="Theme" defaultValue={currentTheme()} onChange={(e) => applyTheme(e.target.value)}>
          {EDITOR_THEMES.map((t) => (
            <option key={t.value} value={t.value}>
              {t.text}
            </option>
          ))}
        </select>
        <span className="user">
          <span className="sr-only">Logged in as </span>
          <span>{session.user.username}</span>
        </span>
        <button type="button" onClick={() => leave(logOut)}>
          Log out
        </button>
      </header>
      <nav id="nav" aria-label="Sections">
        <ul>
          {SECTIONS.map((s) => (
            <li key={s.path}>
              <a href={href(s.path)} aria-current={s === current ? "page" : undefined}>
                {s.label}
              </a>
            </li>
          ))}
        </ul>
      </nav>
      <main>
        <Suspense fallback={<Loading />}>
          <Screen args={route.slice(1)} />
        </Suspense>
      </main>
      <Notices />
    </div>
  );
}
