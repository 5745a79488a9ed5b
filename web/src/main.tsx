import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router-dom";
import "./index.css";
import "./stores/session";
import { applyColourScheme } from "./startup";
import { forgetWebStorageToken } from "./api/client";
import { AppRoot } from "./App";

applyColourScheme();
forgetWebStorageToken();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BrowserRouter>
      <AppRoot />
    </BrowserRouter>
  </StrictMode>,
);
