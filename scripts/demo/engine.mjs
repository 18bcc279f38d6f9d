// A promise-based driver of the engine's public class "Tessaron", shared by
// the demo, the benchmark and the end-to-end tests. It uses nothing but the
// class: the constructor, "command" and "destroy".
//
// A process that has loaded the module never exits by itself (the module
// keeps a handle of the event loop referenced): its users end with
// process.exit.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

export function loadTessaron(modulePath) {
  return require(modulePath).Tessaron;
}

// The configuration a host passes: the user's identity for the store's web
// API, the API's base address, the directories searched for installed
// applications, and the platform whose builds are installed.
export function engineConfig({ apiEndpoint, installPaths, platform = 'win64', userId = 'demo-user', userToken = 'demo-token' }) {
  return {
    user_token: userToken,
    user_id: userId,
    api_endpoint: apiEndpoint,
    install_paths: installPaths,
    platform,
  };
}

export class Engine {
  // `onState(state)` sees every published state as it arrives.
  constructor(Tessaron, config, { onState } = {}) {
    this.state = undefined;
    this.stateCount = 0;
    this.errors = [];
    this.analytics = [];
    this.waiters = new Set();
    this.onState = onState;
    this.tessaron = new Tessaron(
      JSON.stringify(config),
      (text) => {
        this.state = JSON.parse(text);
        this.stateCount += 1;
        if (this.onState) this.onState(this.state);
        this.notify();
      },
      (text) => {
        this.errors.push(JSON.parse(text));
        this.notify();
      },
      (text) => {
        this.analytics.push(JSON.parse(text));
        this.notify();
      },
    );
  }

  notify() {
    for (const w of [...this.waiters]) w();
  }

  // Sends one command; resolves with its final answer {error, result,
  // progress: [every progress answer before it]}, the texts parsed when they
  // are JSON.
  command(command) {
    return new Promise((resolve) => {
      const progress = [];
      this.tessaron.command(JSON.stringify(command), (error, result, progressText) => {
        if (!error && !result) {
          if (progressText) progress.push(JSON.parse(progressText));
          return;
        }
        resolve({ error: error ? JSON.parse(error) : null, result: result ? JSON.parse(result) : null, progress });
      });
    });
  }

  // Sends a command that must be accepted ("{}" or a result).
  async must(command) {
    const answer = await this.command(command);
    if (answer.error) {
      throw new Error(`${command.command} failed: ${JSON.stringify(answer.error)}`);
    }
    return answer;
  }

  // Resolves once `predicate(this)` holds, checked after every state, error
  // and analytics event; rejects after `ms` milliseconds naming `what`.
  until(predicate, what, ms = 60000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        let value;
        try {
          value = predicate(this);
        } catch (e) {
          cleanup();
          reject(e);
          return;
        }
        if (value) {
          cleanup();
          resolve(value);
        }
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`timed out after ${ms} ms waiting for ${what}; last state: ${JSON.stringify(this.state)}; ` +
          `errors: ${JSON.stringify(this.errors)}`));
      }, ms);
      const cleanup = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
      };
      this.waiters.add(check);
      check();
    });
  }

  // The published record of one branch, or undefined.
  record(applicationId, branchId) {
    return this.state?.applications?.[applicationId]?.[branchId];
  }

  destroy() {
    this.tessaron.destroy();
  }
}

// The commands of one application branch, as a host sends them.
export class Branch {
  constructor(engine, { applicationId, branchId, name, installPath, userId = 'demo-user', userToken = 'demo-token' }) {
    Object.assign(this, { engine, applicationId, branchId, name, installPath, userId, userToken });
  }

  get ids() {
    return { application_id: this.applicationId, branch_id: this.branchId };
  }

  record() {
    return this.engine.record(this.applicationId, this.branchId);
  }

  // Asks for `build` (an object with build_id and manifest_ids) and starts
  // patching it (the engine starts paused: "Resume" lets it run).
  async target(build) {
    await this.engine.must({
      command: 'SetTargetManifest',
      ...this.ids,
      application_name: this.name,
      build_id: build.build_id,
      manifest_ids: build.manifest_ids,
      install_path: this.installPath,
    });
  }

  task(action = 'Patch') {
    return this.engine.must({ command: 'SetCurrentTask', ...this.ids, action, user_id: this.userId, user_token: this.userToken });
  }

  resume() {
    return this.engine.must({ command: 'Resume' });
  }

  pause() {
    return this.engine.must({ command: 'Pause' });
  }

  // Throws when the engine has reported an error since `errorsAt`: a wait for
  // a patch that has failed would otherwise only end at its time limit.
  failIfReported(errorsAt) {
    const errors = this.engine.errors.slice(errorsAt);
    if (errors.length) throw new Error(`the engine reported: ${JSON.stringify(errors, null, 2)}`);
  }

  // Resolves when the branch's record shows `build_id` installed and
  // complete; rejects as soon as the engine reports an error.
  installed(buildId, ms) {
    const errorsAt = this.engine.errors.length;
    return this.engine.until(() => {
      this.failIfReported(errorsAt);
      const r = this.record();
      return r && r.build_id === buildId && r.state?.type === 'complete' ? r : undefined;
    }, `build ${buildId} installed`, ms);
  }

  // Runs a task to its end: sends it, sees it become the current task, then
  // resolves once no task is current and the record is complete again;
  // rejects as soon as the engine reports an error.
  async run(action, ms) {
    let started = false;
    const errorsAt = this.engine.errors.length;
    const done = this.engine.until(() => {
      this.failIfReported(errorsAt);
      const current = this.engine.state?.current_task;
      if (current?.branch_id === this.branchId && current.application_id === this.applicationId) started = true;
      const r = this.record();
      return started && current === null && r?.state?.type === 'complete' && !r.repairing ? r : undefined;
    }, `the ${action} task to end`, ms);
    await this.task(action);
    return done;
  }

  // Resolves when the manager stands paused with nothing running for this
  // branch: the record reports its paused transition, or the task is gone.
  paused(ms) {
    return this.engine.until(() => {
      const s = this.engine.state;
      const r = this.record();
      return s?.paused && r && (r.state?.type !== 'transition' || r.state.paused) ? r : undefined;
    }, 'the patch to pause', ms);
  }

  // Resolves when the record is gone from the published state.
  removed(ms) {
    return this.engine.until(() => this.engine.state && !this.record(), 'the record to be removed', ms);
  }
}
