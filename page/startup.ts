// Start-up marks. The entry script marks when it begins to run and when its
// first render is done, the screen when it shows what the session allows, and
// "quarlo-interactive" once that screen has been painted and the main thread
// has gone idle: the figure start-up is measured to. Imported first by the
// entry so its mark is the script's start.
performance.mark('quarlo-script');

export function markStartup(stage: 'shell' | 'cloud' | 'screen'): void {
  performance.mark(`quarlo-${stage}`);
}

/**
 * Runs `then` once the web view has painted content. A frame callback alone
 * does not tell: the web view holds its first paint back while the fonts the
 * page uses are still loading.
 */
function afterFirstContentfulPaint(then: () => void): void {
  const reportsPaints = typeof PerformanceObserver === 'function' && PerformanceObserver.supportedEntryTypes?.includes('paint');
  if (!reportsPaints || performance.getEntriesByName('first-contentful-paint').length > 0) {
    then();
    return;
  }
  const observer = new PerformanceObserver((entries) => {
    if (entries.getEntriesByName('first-contentful-paint').length === 0) return;
    observer.disconnect();
    then();
  });
  observer.observe({ type: 'paint', buffered: true });
}

/**
 * Marks the page interactive after the next painted frame (the timeout
 * queued from the frame callback runs after the paint) once the main thread
 * is idle, then runs `afterwards` (work that may wait for that moment).
 */
export function markInteractiveAfterPaint(afterwards: () => void): void {
  requestAnimationFrame(() => {
    setTimeout(() => {
      afterFirstContentfulPaint(() => {
        const markInteractive = () => {
          performance.mark('quarlo-interactive');
          afterwards();
        };
        if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(markInteractive);
        else setTimeout(markInteractive, 0);
      });
    }, 0);
  });
}
