// A stand-in for the program's bridge in page tests: scripted answers per operation, a log of
// every call, events emitted on demand, and answers held back to test late arrivals.

import type { OperationName, RawBridge } from '../bridge';

export interface Call {
  op: string;
  args: unknown[];
}

type Answer = (...args: unknown[]) => unknown;

export interface Held {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

export class FakeBridge {
  readonly calls: Call[] = [];
  private readonly answers = new Map<string, Answer[]>();
  private readonly fallback = new Map<string, Answer>();
  private readonly listeners = new Map<string, ((...args: unknown[]) => void)[]>();
  readonly opened: string[] = [];

  // Every later call of the operation resolves with the value (or the function's result).
  answer(op: OperationName, value: unknown): this {
    this.fallback.set(op, typeof value === 'function' ? (value as Answer) : () => value);
    return this;
  }

  // The next call only; queued answers go before the standing one.
  answerOnce(op: OperationName, value: unknown): this {
    const queue = this.answers.get(op) ?? [];
    queue.push(typeof value === 'function' ? (value as Answer) : () => value);
    this.answers.set(op, queue);
    return this;
  }

  // Every later call rejects with the text, as the program rejects with its diagnostic line.
  fail(op: OperationName, text: unknown): this {
    this.fallback.set(op, () => Promise.reject(text));
    return this;
  }

  failOnce(op: OperationName, text: unknown): this {
    return this.answerOnce(op, () => Promise.reject(text));
  }

  // The next call waits until the test settles it.
  hold(op: OperationName): Held {
    let held!: Held;
    const p = new Promise((resolve, reject) => (held = { resolve, reject }));
    this.answerOnce(op, () => p);
    return held;
  }

  callsOf(op: OperationName): unknown[][] {
    return this.calls.filter((c) => c.op === op).map((c) => c.args);
  }

  emit(event: string, ...args: unknown[]): void {
    for (const listener of this.listeners.get(event) ?? []) listener(...args);
  }

  raw(): RawBridge {
    const App = new Proxy({} as RawBridge['App'], {
      get: (_target, op: string) => (...args: unknown[]) => {
        this.calls.push({ op, args });
        const queued = this.answers.get(op)?.shift();
        const answer = queued ?? this.fallback.get(op);
        if (!answer) return Promise.reject(`There is no answer for ${op} in this test.`);
        try {
          return Promise.resolve(answer(...args));
        } catch (err) {
          return Promise.reject(err);
        }
      },
    });
    return {
      App,
      on: (event, callback) => {
        const list = this.listeners.get(event) ?? [];
        list.push(callback);
        this.listeners.set(event, list);
        return () => this.listeners.set(event, (this.listeners.get(event) ?? []).filter((l) => l !== callback));
      },
      openURL: (url) => void this.opened.push(url),
    };
  }

  install(): this {
    window.bridge = this.raw();
    return this;
  }
}

// Lets every settled promise run its handlers.
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
