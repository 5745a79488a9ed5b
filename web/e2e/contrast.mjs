// WCAG contrast of what the page shows: every visible text (and the text of form fields)
// against the colours actually behind it, layer by layer.

/**
 * Runs in the page. Returns one entry per visible text: where it is, its ratio and the ratio it
 * needs (4.5:1, or 3:1 for large text). `behind` is what shows through the transparent window.
 */
function measureInPage(behind) {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const cache = new Map();
  // Any CSS colour as straight [r, g, b, a], each 0..1, through the canvas's own parser.
  const rgba = (css) => {
    if (!cache.has(css)) {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = "#000";
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
      cache.set(css, a === 0 ? [0, 0, 0, 0] : [r / 255, g / 255, b / 255, a / 255]);
    }
    return cache.get(css);
  };
  // Premultiplied "source over destination".
  const pre = ([r, g, b, a]) => [r * a, g * a, b * a, a];
  const over = (s, d) => s.map((v, i) => v + d[i] * (1 - s[3]));
  const fade = (c, o) => c.map((v) => v * o);

  // One ray through the layers from `chain[i]` down: its backgrounds, an element's opacity
  // over its whole subtree, and last the text colour (or nothing, for the background next to it).
  const ray = (chain, i, top) => {
    if (i === chain.length) return top ? pre(top) : [0, 0, 0, 0];
    const style = getComputedStyle(chain[i]);
    const inside = over(ray(chain, i + 1, top), pre(rgba(style.backgroundColor)));
    return fade(inside, Number(style.opacity));
  };
  const luminance = ([r, g, b]) => {
    const lin = (v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const base = pre(rgba(behind));
  const ratioOf = (chain, colour) => {
    const text = luminance(over(ray(chain, 0, rgba(colour)), base));
    const back = luminance(over(ray(chain, 0, null), base));
    return (Math.max(text, back) + 0.05) / (Math.min(text, back) + 0.05);
  };
  const chainOf = (el) => {
    const chain = [];
    for (let e = el; e; e = e.parentElement) chain.unshift(e);
    return chain;
  };
  const large = (style) => {
    const px = parseFloat(style.fontSize);
    return px >= 24 || (Number(style.fontWeight) >= 700 && px >= 18.66);
  };
  // Disabled controls are exempt from the contrast rule, and so is what is hidden from everyone.
  const exempt = (el) => Boolean(el.closest(":disabled, [aria-hidden='true']"));
  const where = (el) => {
    const cls = typeof el.className === "string" && el.className ? "." + el.className.trim().split(/\s+/).join(".") : "";
    return el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + cls;
  };
  const entry = (el, text, colour, style = getComputedStyle(el)) => ({
    text: text.trim().replace(/\s+/g, " ").slice(0, 60),
    where: where(el),
    colour,
    ratio: Math.round(ratioOf(chainOf(el), colour) * 100) / 100,
    need: large(style) ? 3 : 4.5,
  });

  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!node.textContent.trim() || !el || exempt(el) || el.closest("select, script, style")) continue;
    if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    if (![...range.getClientRects()].some((r) => r.width > 0 && r.height > 0)) continue;
    out.push(entry(el, node.textContent, getComputedStyle(el).color));
  }
  for (const field of document.querySelectorAll("input, select, textarea")) {
    if (exempt(field) || !field.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
    const style = getComputedStyle(field);
    if (field.tagName === "SELECT") {
      out.push(entry(field, field.selectedOptions[0]?.text ?? "", style.color));
      // The open list: each option on its own background, over the field's.
      for (const option of field.options) out.push(entry(option, option.text, getComputedStyle(option).color));
    } else if (field.value) {
      out.push(entry(field, field.type === "password" ? "(password)" : field.value, style.color));
    } else if (field.placeholder) {
      out.push(entry(field, field.placeholder, getComputedStyle(field, "::placeholder").color));
    }
  }
  return out;
}

/** Every measured text of the page, and the ones below their bound. */
export async function measureContrast(page, { behind }) {
  const texts = await page.evaluate(measureInPage, behind);
  return { texts, offenders: texts.filter((t) => t.ratio < t.need) };
}

export function describeOffenders(offenders) {
  return offenders.map((o) => `  ${o.ratio}:1 < ${o.need}:1  "${o.text}"  ${o.where}  (${o.colour})`).join("\n");
}

/**
 * Reads a PNG of one region in the page's canvas: its most common colour (the background) and
 * the contrast of the pixel that stands out most from it (the core of the glyphs).
 */
export async function pixelContrast(page, png) {
  // decoded in a blank page: the panel's own policy loads images from its own files only
  const scratch = await page.context().newPage();
  try {
    return await decodeContrast(scratch, png);
  } finally {
    await scratch.close();
  }
}

function decodeContrast(page, png) {
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    ctx.drawImage(img, 0, 0);
    const { data } = ctx.getImageData(0, 0, img.width, img.height);
    const lin = (v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
    const lum = (i) => 0.2126 * lin(data[i]) + 0.7152 * lin(data[i + 1]) + 0.0722 * lin(data[i + 2]);
    const counts = new Map();
    for (let i = 0; i < data.length; i += 4) {
      const key = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
    const [bgKey] = [...counts.entries()].reduce((a, b) => (b[1] > a[1] ? b : a));
    const bg = 0.2126 * lin(bgKey >> 16) + 0.7152 * lin((bgKey >> 8) & 255) + 0.0722 * lin(bgKey & 255);
    let ratio = 1;
    for (let i = 0; i < data.length; i += 4) {
      const l = lum(i);
      ratio = Math.max(ratio, (Math.max(l, bg) + 0.05) / (Math.min(l, bg) + 0.05));
    }
    return { background: `#${bgKey.toString(16).padStart(6, "0")}`, backgroundLuminance: bg, ratio: Math.round(ratio * 100) / 100 };
  }, png.toString("base64"));
}
