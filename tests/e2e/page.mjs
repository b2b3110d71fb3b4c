// What the end-to-end flows do in the page, as a user would: wait until a control shows, click its
// middle, type into it, pick an option. Selectors are CSS selectors.

export async function waitVisible(page, selector, timeout = 30000) {
  await page.waitForFunction((s) => {
    const el = document.querySelector(s);
    return !!el && !el.closest('[hidden]') && el.getClientRects().length > 0;
  }, selector, { timeout });
}

export async function click(page, selector) {
  await waitVisible(page, selector);
  const box = await page.evaluate((s) => {
    const el = document.querySelector(s);
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = el.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }, selector);
  await page.mouse.click(box.x, box.y);
}

// Replaces the text of a field; an empty value leaves it empty.
export async function typeInto(page, selector, value) {
  await click(page, selector);
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Backspace');
  if (value) await page.keyboard.type(value);
}

// Picks `value` of a select once that option is offered (other controls take the value at once).
export async function choose(page, selector, value) {
  await page.waitForFunction(([s, v]) => {
    const el = document.querySelector(s);
    return !!el && (!(el instanceof HTMLSelectElement) || [...el.options].some((o) => o.value === v));
  }, [selector, value], { timeout: 30000 });
  await page.evaluate(([s, v]) => {
    const el = document.querySelector(s);
    el.value = v;
    el.dispatchEvent(new Event('change'));
  }, [selector, value]);
}

export const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
