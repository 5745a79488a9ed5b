// The real norvane-server for the web app's browser tests: a temporary database with one user, a
// free loopback port, no speech service. Its web app is the one compiled into the executable.
import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const serverExe = process.env.NORVANE_SERVER || resolve(here, "../../build/server/norvane-server");

export const USER = { username: "maya", password: "maya-long-password" };

export async function startServer(extraArgs = []) {
  if (!existsSync(serverExe)) throw new Error(`no norvane-server at ${serverExe}: build it first (or set NORVANE_SERVER)`);
  const dir = await mkdtemp(join(tmpdir(), "norvane-webapp-"));
  const db = join(dir, "norvane.db");
  const added = spawnSync(serverExe, ["user", "add", USER.username, "--password-stdin", "--db", db], {
    input: `${USER.password}\n`,
    encoding: "utf8",
    timeout: 60_000,
  });
  if (added.status !== 0) throw new Error(`user add failed: ${added.stderr}`);
  const child = spawn(serverExe, ["--db", db, "--listen", "127.0.0.1:0", "--no-speech", ...extraArgs], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  const base = await new Promise((ok, fail) => {
    let err = "";
    const timer = setTimeout(() => fail(new Error(`norvane-server did not start: ${err}`)), 30_000);
    child.stderr.on("data", (d) => {
      err += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(err);
      if (m) {
        clearTimeout(timer);
        ok(m[1]);
      }
    });
    child.on("exit", (code) => fail(new Error(`norvane-server ended (${code}): ${err}`)));
  });
  child.stderr.resume();
  return {
    base,
    /** A bearer token, as the panel signs in. */
    async token(user = USER) {
      const res = await fetch(`${base}/auth/demo/login`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Origin: "norvane://localhost" },
        body: JSON.stringify(user),
      });
      if (!res.ok) throw new Error(`sign-in failed: ${res.status}`);
      return (await res.json()).access_token;
    },
    /** A request of the bearer-token API, as the panel and scripts make them. */
    async api(token, method, path, body) {
      const res = await fetch(`${base}${path}`, {
        method,
        headers: { Authorization: `Bearer ${token}`, ...(body ? { "Content-Type": "application/json" } : {}) },
        body: body ? JSON.stringify(body) : undefined,
      });
      return { status: res.status, body: await res.json().catch(() => null) };
    },
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((ok) => child.once("exit", ok));
        child.kill("SIGTERM");
        await ended;
      }
      await rm(dir, { recursive: true, force: true });
    },
  };
}

/**
 * A call through the panel's API: started for `prepId`, the turns ([role, text, at seconds,
 * optionally how many seconds it lasted]) posted, ended. Resolves with the call's id and the
 * answers to the start and to each turn.
 */
export async function postCallWithAnswers(server, token, prepId, turns) {
  const started = await server.api(token, "POST", "/live/start", prepId ? { prep_id: prepId } : {});
  const id = started.body.live_session_id;
  const t0 = Date.now();
  const answers = [];
  for (const [role, text, atSeconds, lastedSeconds] of turns) {
    const r = await server.api(token, "POST", `/live/${id}/turn`, {
      role,
      text,
      is_final: true,
      spoken_at_ms: t0 + atSeconds * 1000,
      ...(lastedSeconds === undefined ? {} : { duration_ms: lastedSeconds * 1000 }),
    });
    if (r.status !== 200) throw new Error(`turn refused: ${JSON.stringify(r.body)}`);
    answers.push(r.body);
  }
  await server.api(token, "POST", `/live/${id}/end`);
  return { id, started: started.body, answers };
}

/** The same, resolving with the call's id only. */
export async function postCall(server, token, prepId, turns) {
  return (await postCallWithAnswers(server, token, prepId, turns)).id;
}
