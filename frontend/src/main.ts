import './style.css';
import { assistantScreen } from './assistant/assistant';
import { connectScreen, showConnect } from './connect/connect';
import { simpleConversionScreen } from './convert/convert';
import { fieldSyncScreen } from './fieldsync/fieldsync';
import { jobsScreen } from './jobs/jobs';
import { pipelineScreen } from './pipeline/designer';
import { destinationsScreen, sourcesScreen } from './resources/resources';
import { settingsScreen } from './settings/settings';
import './maps/sync-map';
import { start } from './shell/app';
import { registerScreen } from './shell/screens';

// Every screen of the page, in one place.
registerScreen(connectScreen);
registerScreen(simpleConversionScreen);
registerScreen(pipelineScreen);
registerScreen(sourcesScreen);
registerScreen(destinationsScreen);
registerScreen(jobsScreen);
registerScreen(assistantScreen);
registerScreen(fieldSyncScreen);
registerScreen(settingsScreen);

void start({ showConnect: (seed) => void showConnect(seed) });
