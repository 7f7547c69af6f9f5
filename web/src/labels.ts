// Labels and colours of brokers and infrastructure, the kinds of message addresses, and the
// mode labels of a flow's plan.
import type { PlanView } from './types';

export const infraLabels: Record<string, { label: string; colour: string }> = {
  kafka: { label: 'Kafka', colour: '#D5DCEE' },
  rabbitmq: { label: 'RabbitMQ', colour: '#FF7A1F' },
  sqs: { label: 'SQS', colour: '#FF5C95' },
  postgres: { label: 'Postgres', colour: '#6EA3DE' },
  mysql: { label: 'MySQL', colour: '#5FB0D9' },
  mongodb: { label: 'MongoDB', colour: '#58BF59' },
  cratedb: { label: 'CrateDB', colour: '#22C3EA' },
  consul: { label: 'Consul', colour: '#F2568C' },
  redis: { label: 'Redis', colour: '#FF5A4F' },
  s3: { label: 'S3', colour: '#86C860' },
};

export function infraLabel(key: string): string {
  return infraLabels[key]?.label ?? key;
}

export function infraColour(key: string): string {
  return infraLabels[key]?.colour ?? '#9AA6C4';
}

export function addressKind(broker: string, name: string): 'topic' | 'exchange' | 'queue' {
  if (broker === 'kafka') return 'topic';
  if (broker === 'rabbitmq' && name.includes('/')) return 'exchange';
  return 'queue';
}

export type Mode = 'real' | 'mock' | 'left out';

// The kind of a mode text of the plan.
export function modeKind(mode: string | undefined): Mode {
  if (mode === undefined) return 'left out';
  return mode.startsWith('real') ? 'real' : 'mock';
}

// The label of a service's mode in a plan; a service missing from the plan is left out.
export function modeLabel(mode: string | undefined): string {
  if (mode === undefined) return 'left out';
  if (mode.startsWith('real')) return mode.includes('local') ? 'real · local build' : 'real · image';
  return mode.includes('WireMock') ? 'mock · WireMock' : 'mock · Prism';
}

export function planMode(plan: PlanView | null, service: string): string | undefined {
  return plan?.services?.[service];
}

const keywords = ['Mock', 'Fault', 'Restart', 'Given', 'Wait until', 'When', 'Then not', 'Then'];

// A step's leading keyword (else its role) and the rest of its text.
export function stepParts(text: string, role: string): { keyword: string; rest: string } {
  for (const k of keywords) {
    if (text === k || text.startsWith(k + ' ')) return { keyword: k, rest: text.slice(k.length).trim() };
  }
  return { keyword: role, rest: text };
}
