// The typed client of the program: one function per bound operation, with its arguments in the
// program's order and its result record. This module is the only place that names an operation
// as text; screens call `app.Connect(url, token)` and get a typed promise back.

import type {
  AssistantProvider,
  Catalog,
  ConvertRequest,
  ConvertResult,
  DataPreview,
  DeliverResult,
  FormatCatalog,
  GenerateResponse,
  Identity,
  Job,
  JobMap,
  JobMapGeoJSON,
  JobMapPage,
  JobRun,
  JsonObject,
  PostGISDiscovery,
  ProbeResult,
  Profile,
  PublicKeyInfo,
  SSHConfigImport,
  SSHConnectRequest,
  SSHKeyInstallRequest,
  SSHKeySetupResult,
  SavedDestination,
  SavedSource,
  OpenedFile,
  Session,
  SourceProject,
  SourceProjectInfo,
  SpatialPreview,
  SyncFile,
  TransformPreviewBundle,
  TransformState,
  TransferEvent,
  Workspace,
} from './records';

export interface Operations {
  // Entry and session
  Version(): Promise<string>;
  DefaultServerURL(): Promise<string>;
  TakeOpenedFile(): Promise<OpenedFile | null>;
  GetSession(): Promise<Session>;
  RestoreSession(): Promise<Session>;
  TestConnection(serverURL: string, token: string): Promise<Session>;
  Connect(serverURL: string, token: string): Promise<Session>;
  ChangeConnection(): Promise<Session>;
  Disconnect(): Promise<Session>;
  NewWorkspace(): Promise<Session>;
  // Workspace
  ChooseUploadFile(): Promise<string>;
  UploadWorkspace(path: string): Promise<Workspace>;
  ImportFromSource(sourceID: string, resource: JsonObject): Promise<Workspace>;
  ImportPreparedSource(sourceID: string, resource: JsonObject, plan: JsonObject): Promise<Workspace>;
  PrepareWorkspace(plan: JsonObject | null): Promise<Workspace>;
  DeliverWorkspace(destinationID: string, target: JsonObject): Promise<DeliverResult>;
  DataPreview(layer: string): Promise<DataPreview>;
  SpatialPreview(layer: string, bbox: string): Promise<SpatialPreview>;
  TransformationCatalog(): Promise<Catalog>;
  GetTransformations(): Promise<TransformState>;
  SetTransformations(state: TransformState): Promise<TransformState>;
  TransformDataPreview(layer: string): Promise<DataPreview>;
  TransformSpatialPreview(layer: string, bbox: string): Promise<SpatialPreview>;
  PreviewResult(layer: string, state: TransformState): Promise<TransformPreviewBundle>;
  Formats(): Promise<FormatCatalog>;
  ConvertWorkspace(request: ConvertRequest): Promise<ConvertResult>;
  SaveConvertedFile(): Promise<string>;
  // Transfers (uploads and downloads of files, announced by "transfer" events)
  CancelTransfer(id: string): Promise<boolean>;
  // Saved Sources
  ListSources(): Promise<SavedSource[]>;
  GetSource(id: string): Promise<SavedSource>;
  CreateSource(name: string, type: string, configuration: JsonObject): Promise<SavedSource>;
  UpdateSource(id: string, name: string, type: string, configuration: JsonObject): Promise<SavedSource>;
  DeleteSource(id: string): Promise<void>;
  TestSource(type: string, configuration: JsonObject): Promise<ProbeResult>;
  TestSavedSource(id: string): Promise<ProbeResult>;
  ListSourceProjects(id: string): Promise<SourceProject[]>;
  InspectSourceProject(id: string, project: JsonObject): Promise<SourceProjectInfo>;
  DiscoverSource(id: string, schema: string): Promise<PostGISDiscovery>;
  // Saved Destinations
  ListDestinations(): Promise<SavedDestination[]>;
  GetDestination(id: string): Promise<SavedDestination>;
  CreateDestination(name: string, type: string, configuration: JsonObject): Promise<SavedDestination>;
  UpdateDestination(id: string, name: string, type: string, configuration: JsonObject): Promise<SavedDestination>;
  DeleteDestination(id: string): Promise<void>;
  TestDestination(type: string, configuration: JsonObject): Promise<ProbeResult>;
  TestSavedDestination(id: string): Promise<ProbeResult>;
  DiscoverDestination(id: string, schema: string): Promise<PostGISDiscovery>;
  // Identity
  Identity(): Promise<Identity>;
  // Jobs
  ListJobs(): Promise<Job[]>;
  GetJob(id: string): Promise<Job>;
  PreviewSchedule(schedule: JsonObject, enabled: boolean): Promise<JsonObject>;
  ListTimezones(search: string): Promise<string[]>;
  CreateJob(job: Job): Promise<Job>;
  UpdateJob(id: string, job: Job): Promise<Job>;
  DeleteJob(id: string): Promise<void>;
  EnableJob(id: string): Promise<Job>;
  DisableJob(id: string): Promise<Job>;
  CloneJob(id: string): Promise<Job>;
  RunJob(id: string): Promise<JobRun>;
  ListJobRuns(id: string): Promise<JobRun[]>;
  RetryJobRun(jobID: string, runID: string): Promise<JobRun>;
  ListJobSyncFiles(id: string): Promise<SyncFile[]>;
  SaveJobSyncFile(jobID: string, fileID: string, fileName: string): Promise<string>;
  ResetJobSync(id: string): Promise<void>;
  ReinitializeJobSync(id: string, schema: string): Promise<void>;
  GetJobMap(id: string): Promise<JobMap>;
  GetJobMapGeoJSON(id: string, layer: string, bbox: string, limit: number, offset: number): Promise<JobMapGeoJSON>;
  GetJobMapRows(id: string, layer: string, limit: number, offset: number): Promise<JobMapPage>;
  SaveJobMapCSV(id: string, layer: string, fileName: string): Promise<string>;
  // Assistant
  ListAssistantProviders(): Promise<AssistantProvider[]>;
  GenerateAssistant(request: JsonObject): Promise<JsonObject>;
  CancelAssistant(): Promise<void>;
  // SSH sessions
  ListSSHProfiles(): Promise<Profile[]>;
  SaveSSHProfile(profile: Profile): Promise<Profile>;
  DeleteSSHProfile(id: string): Promise<void>;
  ChoosePrivateKey(): Promise<string>;
  ReadSSHConfig(): Promise<SSHConfigImport>;
  ApproveSSHHostKey(address: string, fingerprint: string): Promise<void>;
  ConnectSSH(request: SSHConnectRequest): Promise<Session>;
  TestSSH(request: SSHConnectRequest): Promise<Session>;
  // SSH keys
  GenerateSSHKey(name: string, passphrase: string, confirmation: string, allowUnencrypted: boolean): Promise<GenerateResponse>;
  InspectSSHPublicKey(privateKeyPath: string): Promise<PublicKeyInfo>;
  CopySSHPublicKey(publicKey: string): Promise<void>;
  InstallSSHPublicKey(request: SSHKeyInstallRequest): Promise<SSHKeySetupResult>;
}

export type OperationName = keyof Operations;

// Every operation once; the type below fails to compile when one is missing or misspelt.
const NAMES = [
  'Version', 'DefaultServerURL', 'TakeOpenedFile', 'GetSession', 'RestoreSession', 'TestConnection', 'Connect',
  'ChangeConnection', 'Disconnect', 'NewWorkspace',
  'ChooseUploadFile', 'UploadWorkspace', 'ImportFromSource', 'ImportPreparedSource', 'PrepareWorkspace',
  'DeliverWorkspace', 'DataPreview', 'SpatialPreview', 'TransformationCatalog', 'GetTransformations',
  'SetTransformations', 'TransformDataPreview', 'TransformSpatialPreview', 'PreviewResult', 'Formats',
  'ConvertWorkspace', 'SaveConvertedFile', 'CancelTransfer',
  'ListSources', 'GetSource', 'CreateSource', 'UpdateSource', 'DeleteSource', 'TestSource', 'TestSavedSource',
  'ListSourceProjects', 'InspectSourceProject', 'DiscoverSource',
  'ListDestinations', 'GetDestination', 'CreateDestination', 'UpdateDestination', 'DeleteDestination',
  'TestDestination', 'TestSavedDestination', 'DiscoverDestination',
  'Identity',
  'ListJobs', 'GetJob', 'PreviewSchedule', 'ListTimezones', 'CreateJob', 'UpdateJob', 'DeleteJob', 'EnableJob',
  'DisableJob', 'CloneJob', 'RunJob', 'ListJobRuns', 'RetryJobRun', 'ListJobSyncFiles', 'SaveJobSyncFile',
  'ResetJobSync', 'ReinitializeJobSync', 'GetJobMap', 'GetJobMapGeoJSON', 'GetJobMapRows', 'SaveJobMapCSV',
  'ListAssistantProviders', 'GenerateAssistant', 'CancelAssistant',
  'ListSSHProfiles', 'SaveSSHProfile', 'DeleteSSHProfile', 'ChoosePrivateKey', 'ApproveSSHHostKey', 'ConnectSSH',
  'TestSSH', 'ReadSSHConfig',
  'GenerateSSHKey', 'InspectSSHPublicKey', 'CopySSHPublicKey', 'InstallSSHPublicKey',
] as const satisfies readonly OperationName[];
type Missing = Exclude<OperationName, (typeof NAMES)[number]>;
const allNamed: Missing extends never ? true : Missing = true;
void allNamed;

export const OPERATION_NAMES: readonly OperationName[] = NAMES;

// What the program installs as window.bridge before any page script runs.
export interface RawBridge {
  App: Record<string, (...args: unknown[]) => Promise<unknown>>;
  on(event: string, callback: (...args: unknown[]) => void): () => void;
  openURL(url: string): void;
}

declare global {
  interface Window {
    bridge?: RawBridge;
  }
}

function raw(): RawBridge {
  const b = window.bridge;
  if (!b) throw new Error('The program bridge is not available.');
  return b;
}

// Looked up at call time, so a test can install its fake bridge after this module loaded.
export const app: Operations = Object.fromEntries(
  NAMES.map((name) => [name, (...args: unknown[]) => raw().App[name](...args)]),
) as unknown as Operations;

export type StatusListener = (message: string) => void;
export type FilesDroppedListener = (paths: string[]) => void;

export function onStatus(listener: StatusListener): () => void {
  return raw().on('status', (message) => listener(typeof message === 'string' ? message : ''));
}

export function onFilesDropped(listener: FilesDroppedListener): () => void {
  return raw().on('files-dropped', (paths) => listener(Array.isArray(paths) ? paths.map(String) : []));
}

export type TransferListener = (event: TransferEvent) => void;

// Events that are not a transfer record are dropped.
export function onTransfer(listener: TransferListener): () => void {
  return raw().on('transfer', (event) => {
    const e = event as Partial<TransferEvent> | null;
    if (!e || typeof e !== 'object' || typeof e.id !== 'string' || typeof e.done !== 'number') return;
    listener(e as TransferEvent);
  });
}

export function openURL(url: string): void {
  raw().openURL(url);
}
