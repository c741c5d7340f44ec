import { useState } from "react";
import { getVersion } from "../host";
import { SettingsRow, SettingsSection, useUpdate } from "../main-window/shared";
import { KeyButton, setDirectInsert, type SettingsView } from "../usage";
import { getAutostart, setAutostart, SUPPORT_ADDRESS, useAnswer } from "./settings-logic";
import { SettingSwitch } from "./setting-switch";
import { ToggleSwitch } from "./toggle-switch";

/** Start with the session. Unlike the settings, it is asked of the system and kept here. */
function AutostartRow() {
  const [enabled, setEnabled] = useAnswer(getAutostart);
  const [error, setError] = useState("");
  if (enabled === null) return null;
  const change = (wish: boolean) =>
    void setAutostart(wish).then(
      () => {
        setEnabled(wish);
        setError("");
      },
      (failure) => setError(String(failure)),
    );
  return (
    <SettingsRow
      htmlFor="autostart"
      title="Lancer sorvel au démarrage"
      detail={error ? <span className="text-destructive">{error}</span> : "Pour que tes raccourcis marchent toujours."}
      control={<ToggleSwitch id="autostart" checked={enabled} onCheckedChange={change} />}
    />
  );
}

function VersionRow() {
  const [version] = useAnswer(getVersion);
  const update = useUpdate();
  const detail = update.error || (update.version ? `La version ${update.version} est prête.` : "À jour.");
  return (
    <SettingsRow
      title={`sorvel ${version ?? ""}`}
      detail={detail}
      control={
        update.version ? (
          <KeyButton disabled={update.installing} onClick={update.install}>
            {update.installing ? "Installation…" : "Mettre à jour"}
          </KeyButton>
        ) : undefined
      }
    />
  );
}

export function GeneralTab({ settings, onChange }: { settings: SettingsView; onChange: () => void }) {
  return (
    <>
      <SettingsSection>
        <AutostartRow />
        <SettingsRow
          htmlFor="direct-insert"
          title="Insérer sans validation"
          detail="Le résultat d'une skill s'insère dès qu'il est prêt."
          control={
            <SettingSwitch id="direct-insert" checked={settings.directInsert} save={setDirectInsert} onChange={onChange} />
          }
        />
      </SettingsSection>
      <SettingsSection>
        <VersionRow />
        <SettingsRow
          title="Une question ?"
          detail={
            <span className="select-all" onClick={(event) => window.getSelection()?.selectAllChildren(event.currentTarget)}>
              {SUPPORT_ADDRESS}
            </span>
          }
        />
      </SettingsSection>
    </>
  );
}
