import type { SettingsView } from "../usage";
import { PageTitle } from "../main-window/shared";

/** Stand-in until the settings page is there. */
export default function SettingsPage(_: { settings: SettingsView; onChange: () => void }) {
  return <PageTitle>Réglages</PageTitle>;
}
