import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./themes.css";
import "./styles.css";

createRoot(document.getElementById("client")!).render(<App />);
