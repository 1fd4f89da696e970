// The frame of the editor: the log-in view while logged out; otherwise the
// navigation, the top bar with "Log out", and the view the fragment names.
// Screens other than the dashboard and the flow list load when first opened.

import { lazy, Suspense, useEffect, useState } from "react";
import type { ComponentType } from "react";
import { href, useRoute } from "./router";
import { logOut, useSession } from "./session";
import { applyTheme, currentTheme, EDITOR_THEMES } from "./theme";
import { Loading, Notices } from "./ui";
import { Login } from "./screens/Login";
import { Dashboard } from "./screens/Dashboard";
import { Flows } from "./screens/Flows";

const Editor = lazy(() => import("./editor/Editor"));
const Links = lazy(() => import("./screens/Links"));
const Webhooks = lazy(() => import("./screens/Webhooks"));
const Schedules = lazy(() => import("./screens/Schedules"));
const EventTriggers = lazy(() => import("./screens/EventTriggers"));
const Events = lazy(() => import("./screens/Events"));
const Stores = lazy(() => import("./screens/Stores"));
const Variables = lazy(() => import("./screens/Variables"));
const Users = lazy(() => import("./screens/Users"));

// Navigation sections: fragment segment, label, screen (given the route's
// remaining segments).
const SECTIONS: { path: string; label: string; screen: ComponentType<{ args: string[] }> }[] = [
  { path: "dashboard", label: "Dashboard", screen: Dashboard },
  { path: "flows", label: "Flows", screen: FlowsSection },
  { path: "links", label: "Links", screen: Links },
  { path: "webhooks", label: "Webhooks", screen: Webhooks },
  { path: "schedules", label: "Schedules", screen: Schedules },
  { path: "triggers", label: "Event triggers", screen: EventTriggers },
  { path: "events", label: "Events", screen: Events },
  { path: "stores", label: "Stores", screen: Stores },
  { path: "vars", label: "Variables", screen: Variables },
  { path: "users", label: "Users", screen: Users },
];

function FlowsSection({ args }: { args: string[] }) {
  return args.length >= 1 ? <Editor id={args[0]} nodeId={args[2]} /> : <Flows />;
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
        <span className="user" aria-label="Logged in as">
          {session.user.username}
        </span>
        <button type="button" onClick={logOut}>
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
