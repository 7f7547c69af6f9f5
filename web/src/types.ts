// The answers of the web API, as the server writes them.

export interface Address {
  broker: string;
  name: string;
}

export interface Consumed extends Address {
  feeds: Address[];
}

export interface ServiceView {
  name: string;
  source: string;
  git: boolean;
  image: string;
  build: string;
  tag: string;
  port: number;
  openapi: string;
  publishes: Address[];
  consumes: Consumed[];
  calls: string[];
  infra: string[];
  mockable: boolean;
}

export interface StepView {
  line: number;
  role: string;
  text: string;
}

export interface ScenarioView {
  name: string;
  line: number;
  row: number;
  steps: StepView[];
  errors: string[];
}

export interface FileView {
  path: string;
  scenarios: ScenarioView[];
}

export interface FlowView {
  name: string;
  participants: string[];
  topics: string[];
  entrypoint: string;
  errors: number;
  files: FileView[];
}

export interface Diagnostic {
  file: string;
  line: number;
  warning: boolean;
  msg: string;
}

export interface WorkspaceMap {
  name: string;
  file: string;
  cluster: string;
  hostPort: number;
  registry: boolean;
  imageTag: string;
  services: ServiceView[];
  flows: FlowView[];
  diagnostics: Diagnostic[];
  warnings: string[];
  errors: string[];
}

export interface Info {
  version: string;
  workspace: string;
  builds: boolean;
  user?: string;
}

export interface ClusterState {
  name: string;
  problems: string[] | null;
  exists: boolean;
  activeFlow?: string;
  hostPort?: number;
  busy?: string;
  queued?: number;
}

export interface PlanView {
  flow: string;
  entrypoint: string;
  services: Record<string, string> | null;
  skipped: string[] | null;
  infra: string[] | null;
  warnings: string[] | null;
}

export interface Pod {
  service: string;
  name: string;
  image: string;
  ready: boolean;
  state: string;
  restarts: number;
  lastEnd: string;
  started: string;
  warnings: string[] | null;
}

export interface RunRequest {
  kind: string;
  flow: string;
  scenarios?: string[];
  failed?: boolean;
  local: string[] | null;
  with: string[] | null;
  mock: string[] | null;
  tags: Record<string, string> | null;
  refs: Record<string, string> | null;
  reset: boolean;
  skipBuild: boolean;
  skipDeploy: boolean;
  together: boolean;
}

export type RunStatus = 'queued' | 'running' | 'passed' | 'failed' | 'cancelled';

export interface Summary {
  id: string;
  source?: string;
  by?: string;
  request: RunRequest;
  started: string;
  ended?: string;
  status: RunStatus;
  error?: string;
  passed: number;
  failed: number;
}

export interface Progress {
  Flow: string;
  File: string;
  Scenario: string;
  Line: number;
  Role: string;
  Status: string;
  Msg: string;
}

export interface EngineEvent {
  type: string;
  flow: string;
  stage?: string;
  status?: string;
  msg?: string;
  plan?: PlanView;
  progress?: Progress;
}

export interface StepResult {
  Line: number;
  Text: string;
  Role: string;
  OK: boolean;
  Msg: string;
  Skipped: boolean;
  Seen: string;
  At: string;
  Took: number;
}

export interface EventView {
  ID: string;
  N: number;
  Title: string;
  Verdict: string;
  Lines: string;
  Status: string;
  Stubbed: boolean;
  Error: string;
  Request: string;
  Response: string;
  Kind: string;
  Topic: string;
  From: string;
  Where: string;
}

export interface ServiceLog {
  Service: string;
  Text: string;
}

export interface CaseView {
  ID: string;
  Name: string;
  File: string;
  Line: number;
  OK: boolean;
  Duration: string;
  MS: number;
  Failures: string[] | null;
  Logs: ServiceLog[] | null;
  Steps: StepResult[] | null;
  Diagram: string;
  Events: EventView[] | null;
  Notes: string[] | null;
}

export interface VersionView {
  Service: string;
  Image: string;
  Digest: string;
  Source: string;
}

export interface ReportFlow {
  Name: string;
  Passed: number;
  Failed: number;
  Cases: CaseView[] | null;
  Versions: VersionView[] | null;
}

export interface ReportView {
  Workspace: string;
  Generated: string;
  Modes: Record<string, Record<string, string>> | null;
  Total: number;
  Passed: number;
  Failed: number;
  Duration: string;
  Flows: ReportFlow[] | null;
}

export interface Run extends Summary {
  cases?: unknown[];
  observed?: unknown[];
  events: EngineEvent[] | null;
  log: string;
  report?: ReportView;
}

export interface ScenarioInsight {
  key: string;
  flow: string;
  results: string;
  lastRun: string;
  flaky: boolean;
  rate: number;
  band?: string;
  slower: boolean;
  lastMs: number;
  medianMs: number;
}

export interface Cause {
  signature: string;
  category: string;
  times: number;
  scenarios: string[] | null;
  last: string;
  lastRun: string;
  example: string;
}

export interface Insights {
  runs: number;
  scenarios: ScenarioInsight[] | null;
  causes: Cause[] | null;
}

export interface CoverageItem {
  service: string;
  kind: string;
  name: string;
  status?: string;
  declared: boolean;
  observed: boolean;
  unknown?: boolean;
}

export interface CoverageService {
  name: string;
  items: CoverageItem[] | null;
  problem?: string;
}
