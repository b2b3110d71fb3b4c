// What the page benches share: the program started with its basemap at a closed loopback port (so
// only the data is measured), the page's own long-task observer, and dragging a map around.

// Starts recording every main-thread task the page reports as long (over 50 ms).
export function watchLongTasks(page) {
  return page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: false });
  });
}

// The durations of the long tasks seen since the last call, in ms.
export function takeLongTasks(page) {
  return page.evaluate(() => window.__longTasks.splice(0));
}

// Drags the map in the element `id` six times in different directions, `pause` ms after each.
export async function dragMapAround(page, id, pause = 0) {
  const box = await page.evaluate((el) => {
    const r = document.getElementById(el).getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }, id);
  for (let d = 0; d < 6; d++) {
    await page.mouse.move(box.x, box.y);
    await page.mouse.down();
    await page.mouse.move(box.x + (d % 2 ? -200 : 200), box.y + (d % 3 ? 120 : -120), { steps: 20 });
    await page.mouse.up();
    if (pause) await page.waitForTimeout(pause);
  }
}

// Starts the program (the harness's `launch`) with its basemap style and tiles at a closed port.
export async function launchWithoutBasemap(launch, freePort) {
  const closed = `http://127.0.0.1:${await freePort()}`;
  return launch({ allowOrigins: [closed], env: { ORVANTA_BASEMAP_STYLE_URL: `${closed}/style.json`, ORVANTA_BASEMAP_TILE_URLS: closed } });
}
