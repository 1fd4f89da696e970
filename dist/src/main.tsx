import { createRoot } from "react-dom/client";
import { App } from "./App";
import { startSession } from "./session";
import { applyStoredTheme } from "./theme";
import "../../dist_ui/src/themes.css";
import "./styles.css";

applyStoredTheme();
createRoot(document.getElementById("app")!).render(<App />);
void startSession();
