// Repeats a task at a steady pace while the page is visible: one run at a
// time, the next one `interval` ms after the last one ended. refresh() asks
// for a run now and drops the result of a run that began before it, so an
// answer that predates a change the user just made never undoes it on screen.

export class Poller {
  constructor(task, interval, onError) {
    this.task = task;            // async (isCurrent) => void
    this.interval = interval;
    this.onError = onError || (() => {});
    this.timer = null;
    this.running = false;
    this.again = false;
    this.epoch = 0;
    this.active = false;
  }

  start() {
    if (this.active) return;
    this.active = true;
    this.run();
  }

  stop() {
    this.active = false;
    clearTimeout(this.timer);
    this.timer = null;
  }

  refresh() {
    this.epoch++;
    if (!this.active) return;
    if (this.running) { this.again = true; return; }
    clearTimeout(this.timer);
    this.run();
  }

  async run() {
    this.timer = null;
    this.running = true;
    const epoch = this.epoch;
    try {
      await this.task(() => epoch === this.epoch);
    } catch (err) {
      this.onError(err);
    } finally {
      this.running = false;
    }
    if (!this.active) return;
    if (this.again || epoch !== this.epoch) {
      this.again = false;
      this.run();
    } else {
      this.timer = setTimeout(() => this.run(), this.interval);
    }
  }
}

// Starts the pollers while the page is visible and stops them while it is hidden.
export function whileVisible(pollers) {
  const apply = () => {
    for (const p of pollers) {
      if (document.hidden) p.stop();
      else p.start();
    }
  };
  document.addEventListener('visibilitychange', apply);
  apply();
}
