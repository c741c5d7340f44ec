import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { listen } from "../../src/host";
import MainWindow, { layoutFor, SIDEBAR_KEY, useSkills, useUpdate } from "../../src/main-window/main-window";
import { mockBridge } from "../support/bridge";
import { flush, mainNative, mainSkills, setViewport } from "../support/main-window";
import { makeSkill } from "../support/skill";

const panel = () => screen.getByTestId("sidebar-panel");
const toggle = () => screen.getByRole("button", { name: /menu$/ });
const current = () => screen.getAllByRole("button").filter((button) => button.getAttribute("aria-current") === "page");

// The skills page draws its rows again once its lists are answered: a button found before
// that is gone from the page by the time it is clicked.
async function openedSkillsPage() {
  await screen.findByText("Glisse les skills et les traits où tu veux.");
  await flush();
}

async function openMain(width = 1200) {
  setViewport(width);
  const view = render(<MainWindow />);
  await flush();
  return view;
}

// The first-run pages are another module's; here they only need a way to finish.
vi.mock("../../src/onboarding/onboarding", async () => {
  const { setOnboarded } = await import("../../src/usage");
  return {
    default: ({ onDone }: { onDone: () => void }) => (
      <button type="button" onClick={() => void setOnboarded().then(onDone)}>
        Commencer
      </button>
    ),
  };
});

beforeEach(() => window.localStorage.clear());
afterEach(() => setViewport(1024));

describe("the main window's layout", () => {
  it.each([
    [1024, "full"],
    [1023, "narrow"],
    [640, "narrow"],
    [639, "mini"],
  ])("a window %i px wide is %s", (width, layout) => {
    expect(layoutFor(width)).toBe(layout);
  });

  it("follows the window's width: side bar, then top bar below 640 px", async () => {
    mainNative();
    await openMain(1024);
    expect(screen.getByTestId("sidebar")).toBeTruthy();
    act(() => setViewport(639));
    expect(screen.queryByTestId("sidebar")).toBeNull();
    expect(screen.getByRole("navigation", { name: "Navigation" }).className).toContain("h-12");
    act(() => setViewport(640));
    expect(screen.getByTestId("sidebar")).toBeTruthy();
  });

  it("shows nothing until the settings come, and no navigation before onboarding is done", async () => {
    const bridge = mainNative({ onboarded: false });
    const { container } = render(<MainWindow />);
    expect(container.innerHTML).toBe("");
    await waitFor(() => expect(screen.getByText("Commencer")).toBeTruthy());
    expect(screen.queryByRole("navigation")).toBeNull();
    bridge.on("get_settings", () => ({ onboarded: true, remoteUrl: "", remoteToken: "", shortcut: "Alt+K", dictationShortcut: "Alt+D", barSkills: null }));
    act(() => bridge.emit("settings-changed"));
    await waitFor(() => expect(screen.getByRole("navigation")).toBeTruthy());
  });

  it("says why the settings file cannot be used instead of starting over with the onboarding", async () => {
    const problem = "Impossible de lire les réglages (/home/lea/.local/share/io.sorvel.desktop/settings.json : Permission denied)";
    mainNative({ onboarded: false, storageProblem: problem });
    render(<MainWindow />);
    await waitFor(() => expect(screen.getByRole("navigation")).toBeTruthy());
    expect(screen.getByRole("alert").textContent).toBe(problem);
    expect(screen.queryByText("Commencer")).toBeNull();
  });
});

describe("the side bar", () => {
  const throwing = () => {
    throw new Error("stockage fermé");
  };
  it.each([
    ["1", true],
    ["0", false],
    ["x", false],
    [null, false],
    ["throws", false],
  ])("stored %j starts collapsed: %s", async (stored, collapsed) => {
    mainNative();
    if (stored === "throws") vi.spyOn(Storage.prototype, "getItem").mockImplementation(throwing);
    else if (stored !== null) window.localStorage.setItem(SIDEBAR_KEY, stored);
    await openMain();
    expect(panel().className).toContain(collapsed ? "w-16" : "w-[232px]");
    expect(toggle().getAttribute("aria-label")).toBe(collapsed ? "Ouvrir le menu" : "Réduire le menu");
  });

  it("writes each toggle, and still toggles when the write fails", async () => {
    mainNative();
    window.localStorage.setItem(SIDEBAR_KEY, "1");
    await openMain();
    fireEvent.click(toggle());
    expect(window.localStorage.getItem(SIDEBAR_KEY)).toBe("0");
    expect(panel().className).toContain("w-[232px]");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("plein");
    });
    fireEvent.click(toggle());
    expect(panel().className).toContain("w-16");
    expect(toggle().getAttribute("aria-expanded")).toBe("false");
  });

  it.each([
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" })],
    ["the backdrop", () => fireEvent.click(screen.getByTestId("backdrop"))],
    ["an item", () => fireEvent.click(screen.getByRole("button", { name: "Skills" }))],
    ["widening to full", () => setViewport(1200)],
  ])("in narrow, the drawer opens over the page and %s closes it", async (_, close) => {
    mainNative();
    window.localStorage.setItem(SIDEBAR_KEY, "0");
    await openMain(800);
    expect(panel().className).toContain("w-16");
    fireEvent.click(toggle());
    expect(panel().className).toContain("w-[232px]");
    expect(screen.getByTestId("sidebar").className).toContain("w-16");
    expect(window.localStorage.getItem(SIDEBAR_KEY)).toBe("0");
    act(close);
    await flush();
    expect(screen.queryByTestId("backdrop")).toBeNull();
    if (window.innerWidth < 1024) expect(panel().className).toContain("w-16");
  });

  it("lights the item of each page, create under Skills and the lessons under Accueil", async () => {
    mainNative();
    await openMain();
    const lit = () => current().map((button) => button.getAttribute("aria-label"));
    expect(lit()).toEqual(["Accueil"]);
    fireEvent.click(screen.getByRole("button", { name: "Skills" }));
    await openedSkillsPage();
    expect(lit()).toEqual(["Skills"]);
    fireEvent.click(screen.getAllByRole("button", { name: /Créer une skill/ })[0]);
    await screen.findByText("Nouvelle skill");
    expect(lit()).toEqual(["Skills"]);
    fireEvent.click(screen.getByRole("button", { name: "Réglages" }));
    await waitFor(() => expect(lit()).toEqual(["Réglages"]));
    fireEvent.click(screen.getByRole("button", { name: "Accueil" }));
    fireEvent.click((await screen.findAllByRole("button", { name: "Essayer" }))[1]);
    await waitFor(() => expect(screen.queryByText("Bonjour")).toBeNull());
    expect(lit()).toEqual(["Accueil"]);
  });

  it.each([
    [" https://ia.example ", "  ", "Gratuit"],
    ["https://ia.example", "code", "Bêta"],
  ])("with the cloud at %j and code %j the plan reads %s", async (remoteUrl, remoteToken, title) => {
    mainNative({ remoteUrl, remoteToken });
    await openMain();
    expect(screen.getByText(title)).toBeTruthy();
    fireEvent.click(toggle());
    expect(screen.getByTitle(new RegExp(`^${title} : `))).toBeTruthy();
  });
});

describe("the create page", () => {
  it("opens each skill fresh: a late answer for A never shows once B is open", async () => {
    const skills = mainSkills(makeSkill("a", { title: "Skill A", custom: true }), makeSkill("b", { title: "Skill B", custom: true }));
    const bridge = mainNative({}, skills);
    const late: ((draft: unknown) => void)[] = [];
    const draftOf = (title: string) => ({ title, description: "", icon: "email", icons: [], needsText: true, newText: false, ask: null, rules: ["r"] });
    bridge.on("skill_draft", ({ id }) => (id === "a" ? new Promise((resolve) => late.push(resolve)) : draftOf("Brouillon B")));
    await openMain();
    fireEvent.click(screen.getByRole("button", { name: "Skills" }));
    await openedSkillsPage();
    fireEvent.click(screen.getByRole("button", { name: "Modifier Skill A" }));
    await screen.findByText("Modifier ta skill");
    fireEvent.click(screen.getByRole("button", { name: /Mes skills/ }));
    await openedSkillsPage();
    fireEvent.click(screen.getByRole("button", { name: "Modifier Skill B" }));
    await screen.findByText("Brouillon B");
    late[0](draftOf("Brouillon A"));
    await flush();
    expect(screen.queryByText("Brouillon A")).toBeNull();
    expect(screen.getByText("Brouillon B")).toBeTruthy();
  });
});

describe("the shared hooks", () => {
  it("useSkills is null until the first answer, asks again at each skills-changed and keeps the list when an ask fails", async () => {
    const bridge = mainNative();
    const { result } = renderHook(() => useSkills());
    expect(result.current).toBeNull();
    await flush();
    expect(result.current).toHaveLength(8);
    bridge.on("list_skills", () => {
      throw "panne";
    });
    act(() => bridge.emit("skills-changed"));
    await flush();
    expect(bridge.calls("list_skills")).toHaveLength(2);
    expect(result.current).toHaveLength(8);
  });

  it("useUpdate takes the pending version and its event, and turns a failed install into its text", async () => {
    const bridge = mainNative().on("update_status", () => null);
    bridge.on("install_update", () => {
      throw "Aucune mise à jour prête.";
    });
    const { result } = renderHook(() => useUpdate());
    await flush();
    expect(result.current.version).toBeNull();
    act(() => bridge.emit("update-ready", "0.4.0"));
    expect(result.current.version).toBe("0.4.0");
    act(() => result.current.install());
    expect(result.current.installing).toBe(true);
    await flush();
    expect(result.current).toMatchObject({ installing: false, error: "Aucune mise à jour prête." });
  });

  it("useUpdate offers nothing while the native side does not know the command", async () => {
    mainNative();
    // The mock leaves unknown commands unanswered; a refusal is what the host sends.
    mockBridge().on("update_status", () => {
      throw "Commande inconnue : update_status";
    });
    const { result } = renderHook(() => useUpdate());
    await flush();
    expect(result.current.version).toBeNull();
  });

  it("stops every listener when the window goes away", async () => {
    const bridge = mainNative();
    const { unmount } = await openMain();
    fireEvent.click(screen.getByRole("button", { name: "Skills" }));
    await screen.findByText("Ta barre");
    fireEvent.click(screen.getByRole("button", { name: "Accueil" }));
    await flush();
    unmount();
    await flush();
    const names = ["settings-changed", "skills-changed", "stats-changed", "engine-status", "update-ready"];
    for (const name of names) bridge.emit(name, null);
    const heard: string[] = [];
    const stops = await Promise.all(names.map((name) => listen(name, () => heard.push(name))));
    await flush();
    stops.forEach((stop) => stop());
    expect(heard.sort()).toEqual([...names].sort());
  });
});
