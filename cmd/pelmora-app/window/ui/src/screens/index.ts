import type { Screen } from "../screen";
import type { Section } from "../state";
import { agentScreen } from "./agent";
import { computerScreen, setupScreen } from "./computer";
import { devicesScreen } from "./devices";
import { quickScreen } from "./quick";
import { routinesScreen } from "./routines";
import { settingsScreen } from "./settings";
import { spacesScreen } from "./spaces";
import { usageScreen } from "./usage";

export const screens: Record<Section, () => Screen> = {
  quick: quickScreen,
  routines: routinesScreen,
  devices: devicesScreen,
  agent: agentScreen,
  spaces: spacesScreen,
  computer: computerScreen,
  usage: usageScreen,
  settings: settingsScreen,
};

export { setupScreen };
