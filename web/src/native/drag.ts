// Window moves from the page's drag regions: elements marked `data-norvane-drag-region`.
import { nativeBridge } from "./bridge";

const DRAG_REGION = "[data-norvane-drag-region]";
// Anything the user presses to act on it, not to move the window.
const INTERACTIVE =
  "button, a[href], input, select, textarea, label, summary, [role='button'], [role='link'], " +
  "[role='checkbox'], [role='switch'], [role='menuitem'], [role='tab'], [contenteditable]:not([contenteditable='false'])";

export interface Press {
  button: number;
  target: EventTarget | null;
}

/** True for a primary-button press inside a drag region and on nothing interactive. */
export function startsWindowDrag({ button, target }: Press): boolean {
  if (button !== 0 || !(target instanceof Element)) return false;
  return target.closest(DRAG_REGION) !== null && target.closest(INTERACTIVE) === null;
}

/** Hands each press that starts a drag to the native side; returns the function that stops it. */
export function installWindowDrag(doc: Document = document): () => void {
  const onPress = (e: MouseEvent) => {
    if (!startsWindowDrag(e)) return;
    // no text selection or focus change: the window manager takes the pointer from here
    e.preventDefault();
    // sent at once, not through a lazily loaded module: the button must still be down when the
    // native side starts the move
    void nativeBridge()
      ?.invoke("plugin:window|start_dragging")
      .catch(() => undefined);
  };
  doc.addEventListener("mousedown", onPress);
  return () => doc.removeEventListener("mousedown", onPress);
}
