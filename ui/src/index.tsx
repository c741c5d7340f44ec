import { lazy, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { windowLabel } from "./host";
import "./styles.css";

// Both windows load this one document; the window's label, set natively, decides the page.
const Page =
  windowLabel === "popup"
    ? lazy(() => import("./popup-window/popup-window"))
    : lazy(() => import("./main-window/main-window"));

createRoot(document.getElementById("root")!).render(
  <Suspense fallback={null}>
    <Page />
  </Suspense>,
);
