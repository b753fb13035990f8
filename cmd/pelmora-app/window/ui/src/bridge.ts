// The page's only way to the application: window.pelmoraBridge (call, on).

export interface PelmoraBridge {
  call(name: string, ...args: unknown[]): Promise<unknown>;
  on(event: string, fn: (text: string) => void): () => void;
}

declare global {
  interface Window {
    pelmoraBridge?: PelmoraBridge;
  }
}

function bridge(): PelmoraBridge {
  const b = window.pelmoraBridge;
  if (!b) throw new Error("unavailable");
  return b;
}

// Calls an operation; a failure rejects with the error's code (see errorCode).
export function call(name: string, ...args: unknown[]): Promise<unknown> {
  try {
    return bridge().call(name, ...args);
  } catch (e) {
    return Promise.reject(e);
  }
}

// An operation's answer read as a flag: true only for the answer true; a failure counts false.
export async function callFlag(name: string, ...args: unknown[]): Promise<boolean> {
  try {
    return (await call(name, ...args)) === true;
  } catch {
    return false;
  }
}

// An operation whose answer is JSON text.
export async function callJSON<T>(name: string, ...args: unknown[]): Promise<T> {
  const text = await call(name, ...args);
  if (typeof text !== "string") throw new Error("internal");
  return JSON.parse(text) as T;
}

// The error code of a failed call: the error's text, trimmed; "internal" when empty.
export function errorCode(e: unknown): string {
  const text = e instanceof Error ? e.message : typeof e === "string" ? e : "";
  const code = text.trim();
  return code === "" ? "internal" : code;
}

// Listens to an event; answers the function that stops listening.
export function on(event: string, fn: (text: string) => void): () => void {
  try {
    return bridge().on(event, fn);
  } catch {
    return () => {};
  }
}
