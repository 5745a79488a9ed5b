import { afterEach, describe, expect, test } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { installWindowDrag, startsWindowDrag } from "./drag";
import { PanelHeader } from "../overlay/PanelHeader";
import { sessionStore } from "../stores/session";
import { installBridge } from "../test/fakeBridge";

let uninstall: (() => void) | undefined;
afterEach(() => {
  uninstall?.();
  uninstall = undefined;
  document.body.innerHTML = "";
});

describe("startsWindowDrag", () => {
  const markup = `
    <header>
      <div data-norvane-drag-region="" id="region">
        <img id="mark" alt="">
        <span id="label"><b id="deep">Ready</b></span>
        <button id="inner-button"><svg><path id="inner-icon"></path></svg></button>
        <a href="#" id="link">link</a>
        <a id="plain-anchor">text</a>
        <span role="button" id="role-button">x</span>
        <input id="field">
        <div contenteditable="true" id="editable">e</div>
        <div contenteditable="false" id="not-editable">e</div>
      </div>
      <button id="outer-button"><svg><path id="outer-icon"></path></svg></button>
      <span id="outside">elsewhere</span>
      <button><span data-norvane-drag-region="" id="region-in-button">x</span></button>
    </header>`;

  test.each([
    ["the region itself", "region", 0, true],
    ["an image in the region", "mark", 0, true],
    ["text nested in the region", "deep", 0, true],
    ["an anchor without an address", "plain-anchor", 0, true],
    ["a non-editable block", "not-editable", 0, true],
    ["a button inside the region", "inner-button", 0, false],
    ["the icon of a button inside the region", "inner-icon", 0, false],
    ["a link inside the region", "link", 0, false],
    ["a role=button inside the region", "role-button", 0, false],
    ["a text field inside the region", "field", 0, false],
    ["an editable block", "editable", 0, false],
    ["a button outside the region", "outer-button", 0, false],
    ["the icon of a button outside", "outer-icon", 0, false],
    ["outside any region", "outside", 0, false],
    ["a region inside a button", "region-in-button", 0, false],
    ["the middle button on the region", "region", 1, false],
    ["the secondary button on the region", "region", 2, false],
  ])("%s", (_n, id, button, drags) => {
    document.body.innerHTML = markup;
    expect(startsWindowDrag({ button, target: document.getElementById(id) })).toBe(drags);
  });

  test("a target that is not an element never drags", () => {
    expect(startsWindowDrag({ button: 0, target: null })).toBe(false);
    expect(startsWindowDrag({ button: 0, target: window })).toBe(false);
  });
});

describe("the panel header", () => {
  const dragCalls = (b: ReturnType<typeof installBridge>) =>
    b.calls.filter((c) => c.cmd === "plugin:window|start_dragging").length;

  test("a press on the brand mark or the label moves the window; the header's buttons stay buttons", () => {
    const bridge = installBridge({}, true);
    uninstall = installWindowDrag();
    sessionStore.setState({ stealthHidden: true });
    render(<PanelHeader label="Ready" />);

    const mark = screen.getByAltText("Norvane");
    expect(fireEvent.mouseDown(mark, { button: 0 })).toBe(false); // default prevented: no selection
    fireEvent.mouseDown(screen.getByText("Ready"), { button: 0 });
    expect(dragCalls(bridge)).toBe(2);

    const stealth = screen.getByRole("button", { name: "Toggle screen-share stealth" });
    const quit = screen.getByRole("button", { name: "Quit Norvane" });
    for (const target of [stealth, stealth.querySelector("svg")!, quit]) {
      expect(fireEvent.mouseDown(target, { button: 0 })).toBe(true);
    }
    fireEvent.mouseDown(mark, { button: 2 });
    expect(dragCalls(bridge)).toBe(2);

    fireEvent.click(stealth);
    expect(sessionStore.getState().stealthHidden).toBe(false);
  });

  test("once uninstalled, presses are left alone", () => {
    const bridge = installBridge();
    installWindowDrag()();
    render(<PanelHeader />);
    fireEvent.mouseDown(screen.getByAltText("Norvane"), { button: 0 });
    expect(dragCalls(bridge)).toBe(0);
  });
});
