import { createRoot } from "react-dom/client";
import { App, applyStoredTheme } from "./App";
import { pageApi } from "./ipc";
import "./styles.css";

applyStoredTheme();
createRoot(document.getElementById("root")!).render(<App api={pageApi()} />);
