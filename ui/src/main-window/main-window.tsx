// The dashboard: waits for the settings, shows the first-run pages until they are done, then a
// navigation and one page at a time. The pages other than home load on first use.
import { lazy, Suspense, useCallback, useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Home, MagicWand, Settings as Gear } from "@carbon/icons-react";
import { keycapStyle, LogoMark, type SettingsView } from "../usage";
import HomePage from "./home-page";
import { useSettings, type Layout, type Page } from "./shared";

export * from "./shared";

const SkillsPage = lazy(() => import("../skills/skills-page"));
const CreateSkillPage = lazy(() => import("../create-skill/create-skill-page"));
const SettingsPage = lazy(() => import("../settings/settings-page"));
const PracticePage = lazy(() => import("../practice/practice-page"));
const Onboarding = lazy(() => import("../onboarding/onboarding"));

export const SIDEBAR_KEY = "sorvel.sidebar-collapsed";

export function layoutFor(width: number): Layout {
  if (width >= 1024) return "full";
  if (width >= 640) return "narrow";
  return "mini";
}

function subscribeResize(notify: () => void) {
  window.addEventListener("resize", notify);
  return () => window.removeEventListener("resize", notify);
}

/** The layout of the current window width; re-renders only when the layout itself changes. */
export function useLayout(): Layout {
  return useSyncExternalStore(subscribeResize, () => layoutFor(window.innerWidth));
}

export function readCollapsed(): boolean {
  try {
    return window.localStorage.getItem(SIDEBAR_KEY) === "1";
  } catch {
    return false;
  }
}

function writeCollapsed(collapsed: boolean) {
  try {
    window.localStorage.setItem(SIDEBAR_KEY, collapsed ? "1" : "0");
  } catch {
    // A storage that refuses the write only loses the choice for the next start.
  }
}

/** True when both the cloud address and its access code are filled in. */
export function hasCloud(settings: Pick<SettingsView, "remoteUrl" | "remoteToken">): boolean {
  return settings.remoteUrl.trim() !== "" && settings.remoteToken.trim() !== "";
}

type NavItem = { page: Page; label: string; Icon: typeof Home };
const MAIN_ITEMS: NavItem[] = [
  { page: "home", label: "Accueil", Icon: Home },
  { page: "skills", label: "Skills", Icon: MagicWand },
];
const SETTINGS_ITEM: NavItem = { page: "settings", label: "Réglages", Icon: Gear };

/** The navigation item a page lights up. */
export function highlightedItem(page: Page): Page {
  if (page === "create") return "skills";
  if (page === "write" || page === "dictate") return "home";
  return page;
}

const CURRENT_ITEM = keycapStyle("card", 2);

function SidebarItem({ item, current, expanded, onNavigate }: { item: NavItem; current: boolean; expanded: boolean; onNavigate: (page: Page) => void }) {
  const { Icon } = item;
  return (
    <button
      type="button"
      aria-current={current ? "page" : undefined}
      title={expanded ? undefined : item.label}
      aria-label={item.label}
      onClick={() => onNavigate(item.page)}
      className={`flex h-10 w-full shrink-0 items-center gap-3 rounded-[10px] px-[11px] text-[15px] ${
        current ? "touche font-semibold text-encre" : "text-gris hover:bg-white/70 hover:text-encre"
      }`}
      style={current ? CURRENT_ITEM : undefined}
    >
      <Icon size={18} aria-hidden={true} className={`shrink-0 ${current ? "text-bleu" : ""}`} />
      <span
        className={`truncate transition-opacity duration-150 ${expanded ? "opacity-100" : "pointer-events-none opacity-0"}`}
      >
        {item.label}
      </span>
    </button>
  );
}

export function PlanCard({ cloud, expanded }: { cloud: boolean; expanded: boolean }) {
  const title = cloud ? "Bêta" : "Gratuit";
  const text = cloud ? "IA locale et IA cloud, offertes pendant le test" : "IA locale illimitée, sur ce PC";
  if (!expanded)
    return (
      <div
        title={`${title} : ${text}`}
        className="flex size-11 shrink-0 items-center justify-center rounded-xl bg-bleu-pale font-semibold text-bleu"
      >
        {title[0]}
      </div>
    );
  return (
    <div className="w-[212px] shrink-0 rounded-xl bg-bleu-pale px-3 py-2.5">
      <div className="text-sm font-semibold text-encre">{title}</div>
      <div className="text-xs text-gris">{text}</div>
    </div>
  );
}

type SidebarProps = {
  page: Page;
  onNavigate: (page: Page) => void;
  layout: Layout;
  collapsed: boolean;
  onToggle: () => void;
  cloud: boolean;
};

export function Sidebar({ page, onNavigate, layout, collapsed, onToggle, cloud }: SidebarProps) {
  const [drawerOpen, setDrawerOpen] = useState(false);
  const expanded = layout === "narrow" ? drawerOpen : !collapsed;
  const drawer = layout === "narrow" && drawerOpen;
  useEffect(() => {
    if (layout !== "narrow") setDrawerOpen(false);
  }, [layout]);
  useEffect(() => {
    if (!drawer) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setDrawerOpen(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [drawer]);
  const toggle = () => (layout === "narrow" ? setDrawerOpen((open) => !open) : onToggle());
  const navigate = (target: Page) => {
    setDrawerOpen(false);
    onNavigate(target);
  };
  const lit = highlightedItem(page);
  const width = expanded ? "w-[232px]" : "w-16";
  const toggleLabel = expanded ? "Réduire le menu" : "Ouvrir le menu";
  return (
    <nav
      aria-label="Navigation"
      data-testid="sidebar"
      className={`relative shrink-0 transition-[width] duration-200 ease-out ${layout === "full" ? width : "w-16"}`}
    >
      {drawer && (
        <div data-testid="backdrop" className="fixed inset-0 z-20 bg-encre/10" onClick={() => setDrawerOpen(false)} />
      )}
      <div
        data-testid="sidebar-panel"
        className={`fixed top-0 left-0 z-30 flex h-full flex-col gap-1 overflow-hidden border-r border-filet bg-alterne px-2.5 py-4 transition-[width] duration-200 ease-out ${width} ${
          drawer ? "shadow-[0_24px_64px_-12px_rgba(20,24,42,.35)]" : ""
        }`}
      >
        <button
          type="button"
          onClick={toggle}
          aria-label={toggleLabel}
          title={toggleLabel}
          aria-expanded={expanded}
          className="mb-4 flex h-10 shrink-0 items-center gap-2.5 rounded-[10px] px-[8px]"
        >
          <LogoMark size={28} />
          <span
            className={`font-titre text-[22px] font-bold tracking-[-0.03em] text-encre transition-opacity duration-150 ${
              expanded ? "opacity-100" : "opacity-0"
            }`}
          >
            sorvel
          </span>
        </button>
        {MAIN_ITEMS.map((item) => (
          <SidebarItem key={item.page} item={item} current={lit === item.page} expanded={expanded} onNavigate={navigate} />
        ))}
        <div className="mt-auto flex flex-col gap-3">
          <SidebarItem item={SETTINGS_ITEM} current={lit === "settings"} expanded={expanded} onNavigate={navigate} />
          <PlanCard cloud={cloud} expanded={expanded} />
        </div>
      </div>
    </nav>
  );
}

export function TopBar({ page, onNavigate }: { page: Page; onNavigate: (page: Page) => void }) {
  const lit = highlightedItem(page);
  return (
    <nav aria-label="Navigation" className="flex h-12 shrink-0 items-center gap-1.5 border-b border-filet bg-alterne px-3">
      <span className="mr-2">
        <LogoMark size={24} />
      </span>
      {[...MAIN_ITEMS, SETTINGS_ITEM].map(({ page: target, label, Icon }) => {
        const current = lit === target;
        return (
          <button
            key={target}
            type="button"
            aria-current={current ? "page" : undefined}
            onClick={() => onNavigate(target)}
            className={`flex h-8 items-center gap-1.5 rounded-lg px-2.5 text-sm ${
              current ? "bg-white font-semibold text-encre ring-1 ring-filet" : "text-gris hover:text-encre"
            }`}
          >
            <Icon size={16} aria-hidden={true} className={current ? "text-bleu" : ""} />
            {label}
          </button>
        );
      })}
    </nav>
  );
}

function PageContent({
  page,
  settings,
  layout,
  editing,
  reload,
  go,
  edit,
}: {
  page: Page;
  settings: SettingsView;
  layout: Layout;
  editing: string | null;
  reload: () => void;
  go: (page: Page) => void;
  edit: (id: string | null) => void;
}): ReactNode {
  switch (page) {
    case "home":
      return <HomePage settings={settings} layout={layout} onNavigate={go} />;
    case "skills":
      return <SkillsPage settings={settings} onChange={reload} onCreate={() => edit(null)} onEdit={edit} />;
    case "create":
      return (
        <CreateSkillPage
          key={editing ?? "new"}
          settings={settings}
          editing={editing}
          onChange={reload}
          onDone={() => go("skills")}
        />
      );
    case "settings":
      return <SettingsPage settings={settings} onChange={reload} />;
    case "write":
    case "dictate":
      return <PracticePage lesson={page} settings={settings} onChange={reload} onBack={() => go("home")} />;
  }
}

export default function MainWindow() {
  const { settings, reload } = useSettings();
  const layout = useLayout();
  const [page, setPage] = useState<Page>("home");
  const [editing, setEditing] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState(readCollapsed);
  // Once past the first-run pages the shell stays, whatever a later reload says. A settings
  // file that cannot be used is no first start: the shell says why instead.
  const shown = useRef(false);
  if (settings?.onboarded || settings?.storageProblem) shown.current = true;
  const toggle = () => {
    writeCollapsed(!collapsed);
    setCollapsed(!collapsed);
  };
  const edit = useCallback((id: string | null) => {
    setEditing(id);
    setPage("create");
  }, []);
  if (!settings) return null;
  if (!shown.current)
    return (
      <Suspense fallback={null}>
        <Onboarding settings={settings} onDone={reload} />
      </Suspense>
    );
  const mini = layout === "mini";
  return (
    <div className={`flex h-screen bg-white text-encre ${mini ? "flex-col" : "flex-row"}`}>
      {mini ? (
        <TopBar page={page} onNavigate={setPage} />
      ) : (
        <Sidebar
          page={page}
          onNavigate={setPage}
          layout={layout}
          collapsed={collapsed}
          onToggle={toggle}
          cloud={hasCloud(settings)}
        />
      )}
      <main className="min-w-0 flex-1 overflow-y-auto">
        <div
          className={`mx-auto flex w-full max-w-[1040px] flex-col gap-5 short:gap-4 ${mini ? "p-4" : "p-8 short:pt-5"}`}
        >
          {settings.storageProblem && (
            <p role="alert" className="rounded-[12px] border border-destructive/40 bg-white px-4 py-3 text-sm text-destructive">
              {settings.storageProblem}
            </p>
          )}
          <Suspense fallback={null}>
            <PageContent
              page={page}
              settings={settings}
              layout={layout}
              editing={editing}
              reload={reload}
              go={setPage}
              edit={edit}
            />
          </Suspense>
        </div>
      </main>
    </div>
  );
}
