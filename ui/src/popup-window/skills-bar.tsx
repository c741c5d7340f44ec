import { ChevronDown, Checkmark } from "@carbon/icons-react";
import { Fragment, useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { invoke, notePainted, writeText } from "../host";
import { DuoGlyph, glyphFor } from "../skill-icons";
import { useSkillRun } from "../use-skill-run";
import {
  AUTO_DOT_STYLE,
  barLayout,
  barSkillList,
  EngineChip,
  EngineDot,
  enginePlacement,
  getSettings,
  insertResult,
  listSkills,
  machineInfo,
  setEngineMode,
  useEngineStatus,
  useWindowFocus,
  type EngineKind,
  type EngineMode,
  type MachineInfo,
  type Message,
  type Placement,
  type Skill,
} from "../usage";
import {
  barHints,
  barLabel,
  barOptions,
  barPlaceholder,
  engineMenuOptions,
  keyAction,
  listVisible as isListVisible,
  MENU_MODES,
  type BarMode,
  type BarOption,
  type EngineMenuOption,
} from "./bar-logic";
import { HintList, KeyHint, keepFocus, LabelChip, LogoButton, PopupFrame } from "./frame";
import { ResultPanel } from "./result-panel";

/** `notice`: why the selection could not be taken, when it could not. */
export type Summon = { text: string | null; canInsert: boolean; missingPermission: string | null; notice?: string | null };

type EngineMenuState = { mode: EngineMode; machine: MachineInfo; cloud: boolean };

const PICK: BarMode = { kind: "pick" };
const FIELD_MAX_HEIGHT = 96;

// For the benchmarks: the frame that shows the bar after a summon.
const noteShown = () => notePainted("sorvel-summon");

const notBlank = (text: string | null | undefined) => (text ?? "").trim() !== "";

/** `waiting`: mounted before any summon, unseen, so that the first summon costs what later ones do. */
export function SkillsBar({ summon, waiting = false }: { summon: Summon; waiting?: boolean }) {
  const [skills, setSkills] = useState<Skill[]>([]);
  const [barSkills, setBarSkills] = useState<string[] | null>(null);
  const [directInsert, setDirectInsert] = useState(false);
  const [shortcut, setShortcut] = useState("Alt+K");
  const [mode, setMode] = useState<BarMode>(PICK);
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const [listOpened, setListOpened] = useState(false);
  const [copyMessage, setCopyMessage] = useState("");
  const [insertError, setInsertError] = useState("");
  const [placement, setPlacement] = useState<Placement | null>(null);
  const [engineMenu, setEngineMenu] = useState<EngineMenuState | null>(null);
  const [menuIndex, setMenuIndex] = useState(0);
  const [placementRefresh, setPlacementRefresh] = useState(0);
  const runner = useSkillRun();
  const { status } = useEngineStatus();

  const field = useRef<HTMLTextAreaElement>(null);
  const placementAsked = useRef(0);
  // What the user did with the current result: a result is pasted at most once, and never
  // after the bar was dismissed.
  const accepted = useRef(false);
  const dismissed = useRef(false);

  const focusField = useCallback(() => field.current?.focus(), []);

  const selection = summon.text;
  const hasSelection = selection !== null;
  const layout = barLayout(skills, barSkills);
  const { options, breaks } = barOptions(skills, layout, query, hasSelection);
  const menuOpen = engineMenu !== null;
  const listShown = isListVisible(mode.kind, menuOpen, hasSelection, listOpened, query, options);
  const highlighted: BarOption | undefined = listShown ? options[selected] : undefined;
  const currentSkillId =
    mode.kind === "pick"
      ? highlighted?.kind === "skill"
        ? highlighted.skill.id
        : null
      : mode.kind === "ask"
        ? mode.skill.id
        : (mode.skill?.id ?? null);
  const localLoading = placement?.kind === "local" && status?.state !== "ready";
  const replaced = (skill: Skill | null) => (skill && !skill.newText ? selection : null);
  const keepOnClipboard = (skill: Skill | null) => (skill ? skill.newText : hasSelection);
  const result = mode.kind === "result" ? mode : null;
  const run = runner.state;
  const output =
    result?.restored != null
      ? result.restored
      : result && run.status === "done"
        ? run.output
        : "";
  // A finished run that wrote nothing has nothing to insert or copy.
  const emptyAnswer = result !== null && result.restored === null && run.status === "done" && output.trim() === "";
  const resultReady = result !== null && (result.restored !== null || run.status === "done") && !emptyAnswer;
  const streaming = result !== null && result.restored === null && run.status === "running";

  // Every summon starts the bar afresh and asks again for what may have changed meanwhile.
  useEffect(() => {
    setMode(PICK);
    setQuery("");
    setSelected(0);
    setListOpened(false);
    setCopyMessage("");
    setInsertError("");
    setEngineMenu(null);
    runner.reset();
    accepted.current = false;
    dismissed.current = false;
    listSkills().then(setSkills, () => {});
    getSettings().then((settings) => {
      setBarSkills(settings.barSkills);
      setDirectInsert(settings.directInsert);
      setShortcut(settings.shortcut);
    }, () => {});
  }, [summon, runner.reset]);

  // A late placement answer must not replace the one asked for since.
  useEffect(() => {
    const asked = ++placementAsked.current;
    enginePlacement(currentSkillId).then((answer) => {
      if (asked === placementAsked.current) setPlacement(answer);
    }, () => {});
  }, [summon, currentSkillId, placementRefresh]);

  useEffect(focusField, [summon, mode.kind, focusField]);
  useWindowFocus((focused) => {
    if (focused) focusField();
  });

  useLayoutEffect(() => {
    const element = field.current;
    if (!element) return;
    element.style.height = "auto";
    element.style.height = `${Math.min(element.scrollHeight, FIELD_MAX_HEIGHT)}px`;
  }, [query, mode.kind]);

  const startResult = (skill: Skill | null, consigne: string | null) => {
    runner.reset();
    accepted.current = false;
    setMode({ kind: "result", skill, consigne, history: [], asks: [], restored: null });
    setQuery("");
  };

  // The first run of a result starts by itself once the bar is in that state.
  useEffect(() => {
    if (result && result.history.length === 0 && result.restored === null && run.status === "idle")
      runner.start(
        { skill: result.skill?.id ?? null, text: selection, consigne: result.consigne, history: [] },
        replaced(result.skill),
      );
  });

  const accept = () => {
    if (!result || !resultReady || accepted.current || dismissed.current || output.trim() === "") return;
    accepted.current = true;
    setInsertError("");
    // A refused insertion leaves the bar open: its reason shows, and Enter may try again.
    insertResult(output, keepOnClipboard(result.skill)).catch((error: unknown) => {
      accepted.current = false;
      setInsertError(String(error instanceof Error ? error.message : error));
    });
  };

  const hide = () => {
    dismissed.current = true;
    invoke("hide_popup").catch(() => {});
  };

  // With direct insertion on, a first run that finishes goes straight into the document.
  useEffect(() => {
    if (!directInsert || !result?.skill || result.history.length > 0 || result.restored !== null) return;
    if (run.status !== "done" || accepted.current || dismissed.current) return;
    if (result.skill.showDiff && output.trim() === (selection ?? "").trim()) {
      accepted.current = true;
      invoke("hide_popup").catch(() => {});
    } else accept();
  }, [run.status]);

  const copy = () => {
    if (!resultReady) return;
    writeText(output).then(() => setCopyMessage("Copié."), () => {});
  };

  const followUp = (q: string) => {
    if (!result || !resultReady) return;
    const history: Message[] = [...result.history, { role: "assistant", content: output }, { role: "user", content: q }];
    setMode({ ...result, history, asks: [...result.asks, q], restored: null });
    setQuery("");
    accepted.current = false;
    runner.start(
      { skill: result.skill?.id ?? null, text: selection, consigne: result.consigne, history },
      replaced(result.skill),
    );
  };

  const undo = () => {
    if (!result || result.asks.length === 0 || streaming) return;
    const restored = result.history[result.history.length - 2].content;
    accepted.current = false;
    focusField();
    setMode({
      ...result,
      history: result.history.slice(0, -2),
      asks: result.asks.slice(0, -1),
      restored,
    });
  };

  const choose = (option: BarOption) => {
    if (option.kind === "free") startResult(null, option.query);
    else if (option.skill.ask !== null) {
      setMode({ kind: "ask", skill: option.skill });
      setQuery("");
    } else startResult(option.skill, null);
  };

  const openMenu = () => {
    Promise.all([getSettings(), machineInfo()]).then(([settings, machine]) => {
      setEngineMenu({
        mode: settings.engineMode,
        machine,
        cloud: notBlank(settings.remoteUrl) && notBlank(settings.remoteToken),
      });
      setMenuIndex(Math.max(0, MENU_MODES.indexOf(settings.engineMode)));
      focusField();
    }, () => {});
  };

  const menuOptions = engineMenu ? engineMenuOptions(engineMenu.machine, engineMenu.cloud) : [];

  const chooseMode = (index: number) => {
    const option = menuOptions[index];
    if (!option || option.disabled) return;
    setEngineMode(option.mode).then(() => {
      setEngineMenu(null);
      setPlacementRefresh((count) => count + 1);
      focusField();
    }, () => {});
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.nativeEvent.isComposing) return;
    const action = keyAction(
      { menuOpen, mode: mode.kind, hasSelection, listOpened, listVisible: listShown, options, selected, query },
      event,
    );
    if (action === null) return;
    event.preventDefault();
    switch (action.type) {
      case "menu-close":
        setEngineMenu(null);
        break;
      case "menu-move":
        setMenuIndex((index) => (index + action.step + 3) % 3);
        break;
      case "menu-choose":
        chooseMode(menuIndex);
        break;
      case "back-to-pick":
        setMode(PICK);
        break;
      case "close-list":
        setListOpened(false);
        break;
      case "hide":
        hide();
        break;
      case "open-list":
        setListOpened(true);
        break;
      case "select":
        setSelected(action.index);
        break;
      case "choose":
        choose(options[action.index]);
        break;
      case "copy":
        copy();
        break;
      case "free":
        startResult(null, action.consigne);
        break;
      case "run-ask":
        if (mode.kind === "ask") startResult(mode.skill, action.consigne);
        break;
      case "follow-up":
        followUp(action.query);
        break;
      case "accept":
        accept();
        break;
      case "nothing":
        break;
    }
  };

  let top = null;
  if (engineMenu)
    top = (
      <EngineMenu options={menuOptions} current={engineMenu.mode} index={menuIndex} onHover={setMenuIndex} onChoose={chooseMode} />
    );
  else if (result)
    top = (
      <ResultPanel
        output={output}
        live={runner.live}
        streaming={streaming}
        error={result.restored === null && run.status === "error" ? run.message : null}
        diffWith={result.skill?.showDiff && result.history.length === 0 ? selection : null}
        replaced={replaced(result.skill)}
        asks={result.asks}
        version={result.asks.length + 1}
        onUndo={result.asks.length > 0 && !streaming ? undo : undefined}
        engineReady={!localLoading}
        empty={emptyAnswer}
      />
    );
  else if (listShown)
    top = (
      <>
        {!hasSelection && <NeedsTextHint skills={barSkillList(skills, barSkills)} />}
        <SkillList
          options={options}
          breaks={breaks}
          selected={selected}
          numbered={query === ""}
          onHover={setSelected}
          onChoose={(index) => choose(options[index])}
        />
      </>
    );

  const label = barLabel(mode, selection);
  const message =
    insertError ||
    copyMessage ||
    (result ? runner.engine.notice : "") ||
    (mode.kind === "pick" ? (summon.notice ?? "") : "") ||
    (placement?.kind === "unavailable" ? placement.reason : "") ||
    (localLoading && mode.kind !== "pick" ? "L'IA locale se charge…" : "");
  const hints = barHints(menuOpen, mode.kind, listShown, resultReady, query);
  const chipKind: EngineKind | null = (result ? runner.engine.kind : null) ?? placement?.kind ?? null;

  return (
    <PopupFrame
      unseen={waiting}
      showing={summon}
      onShown={noteShown}
      top={top}
      socle={
        <>
          <LogoButton shortcut={shortcut} />
          {label !== null && <LabelChip>{label}</LabelChip>}
          <textarea
            ref={field}
            rows={1}
            value={query}
            placeholder={barPlaceholder(mode, hasSelection)}
            aria-label={barPlaceholder(mode, hasSelection)}
            onChange={(event) => {
              setQuery(event.target.value);
              setSelected(0);
            }}
            onKeyDown={onKeyDown}
            className="min-w-0 flex-1 resize-none bg-transparent text-sm leading-6 text-encre outline-none placeholder:text-gris-clair"
          />
        </>
      }
      footer={
        <>
          {message ? (
            <span
              title={message}
              className={`min-w-0 truncate ${insertError || (placement?.kind === "unavailable" && !copyMessage) ? "text-destructive" : "text-gris"}`}
            >
              {message}
            </span>
          ) : (
            <HintList
              items={hints.map((hint) => (
                <KeyHint
                  keys={hint.keys}
                  label={hint.label}
                  onClick={hint.action === "accept" ? accept : hint.action === "copy" ? copy : undefined}
                />
              ))}
            />
          )}
          <EngineChipButton
            kind={chipKind}
            title={placement?.reason}
            open={menuOpen}
            onClick={() => (menuOpen ? setEngineMenu(null) : openMenu())}
          />
        </>
      }
    />
  );
}

function NeedsTextHint({ skills }: { skills: Skill[] }) {
  const needing = skills.filter((skill) => skill.needsText);
  if (needing.length === 0) return null;
  return (
    <p className="border-b border-filet px-3 py-2 text-xs text-gris">
      Sélectionne un texte, puis rappelle sorvel, pour : {needing.map((skill) => skill.title).join(" · ")}
    </p>
  );
}

function SkillList({
  options,
  breaks,
  selected,
  numbered,
  onHover,
  onChoose,
}: {
  options: BarOption[];
  breaks: number[];
  selected: number;
  numbered: boolean;
  onHover(index: number): void;
  onChoose(index: number): void;
}) {
  // Drawn bottom-up: option 0 sits right above the text field.
  return (
    <div role="listbox" aria-label="Skills" className="flex flex-col-reverse px-1.5 py-1.5">
      {options.map((option, index) => {
        const active = index === selected;
        const number = numbered && index < 9 && option.kind === "skill" ? String(index + 1) : "";
        return (
          <Fragment key={index}>
            {breaks.includes(index) && <div aria-hidden="true" className="mx-1.5 my-1 h-px bg-encre/[0.08]" />}
            <div
              role="option"
              aria-selected={active}
              title={option.kind === "skill" ? option.skill.description : undefined}
              onMouseEnter={() => onHover(index)}
              onMouseDown={(event) => {
                keepFocus(event);
                onChoose(index);
              }}
              className={`flex h-8 items-center gap-3 rounded-lg px-2 text-sm text-encre ${active ? "bg-bleu/10 font-semibold" : ""}`}
            >
              <DuoGlyph glyph={glyphFor(option.kind === "skill" ? option.skill : null)} size={18} />
              <span className="min-w-0 flex-1 truncate">
                {option.kind === "skill" ? (
                  option.skill.title
                ) : (
                  <>
                    Demander <span className="font-normal text-gris">« {option.query} »</span>
                  </>
                )}
              </span>
              <span className={`font-mono text-xs ${active ? "text-bleu" : "text-gris-clair"}`}>{active ? "⏎" : number}</span>
            </div>
          </Fragment>
        );
      })}
    </div>
  );
}

function EngineChipButton({
  kind,
  title,
  open,
  onClick,
}: {
  kind: EngineKind | null;
  title?: string;
  open: boolean;
  onClick(): void;
}) {
  if (!kind) return <span />;
  return (
    <button
      type="button"
      title={title}
      aria-expanded={open}
      onMouseDown={keepFocus}
      onClick={onClick}
      className="inline-flex shrink-0 items-center gap-1"
    >
      <EngineChip kind={kind} />
      <ChevronDown size={16} width={12} height={12} className={`text-gris-clair ${open ? "rotate-180" : ""}`} />
    </button>
  );
}

function EngineMenu({
  options,
  current,
  index,
  onHover,
  onChoose,
}: {
  options: EngineMenuOption[];
  current: EngineMode;
  index: number;
  onHover(index: number): void;
  onChoose(index: number): void;
}) {
  return (
    <div className="px-1.5 pt-2 pb-1.5">
      <p className="px-2 pb-1 text-xs font-medium text-gris-clair">Où travaille l'IA</p>
      <div role="listbox" aria-label="Mode IA" className="flex flex-col-reverse">
        {options.map((option, position) => (
          <div
            key={option.mode}
            role="option"
            aria-selected={position === index}
            aria-disabled={option.disabled}
            onMouseEnter={() => onHover(position)}
            onMouseDown={(event) => {
              keepFocus(event);
              if (!option.disabled) onChoose(position);
            }}
            className={`flex items-center gap-3 rounded-lg px-2 py-1.5 ${position === index ? "bg-bleu/10" : ""} ${option.disabled ? "opacity-50" : ""}`}
          >
            {option.mode === "auto" ? (
              <span aria-hidden="true" className="size-2 shrink-0 rounded-full" style={AUTO_DOT_STYLE} />
            ) : (
              <EngineDot kind={option.mode} />
            )}
            <span className="min-w-0 flex-1">
              <span className="block text-sm font-medium text-encre">{option.title}</span>
              <span className="block truncate text-xs text-gris">{option.detail}</span>
            </span>
            {option.mode === current && (
              <Checkmark size={16} aria-label="choisi" className="shrink-0 text-bleu" />
            )}
          </div>
        ))}
      </div>
    </div>
  );
}
