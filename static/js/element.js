// Page utilities on the built-in element and number types, the range sliders' fill and setValue,
// and the keyboard for the elements that act as buttons.

// Inserts child so that it becomes the element child at position index (0 when index is
// falsy); appends when index is at or past the number of element children. Text nodes do
// not count as positions. index may be a number or its decimal text (an array key).
Element.prototype.insertChildAtIndex = function (child, index) {
    if (!index) {
        index = 0;
    }
    index = Number(index);
    if (index >= this.children.length) {
        this.appendChild(child);
    } else {
        this.insertBefore(child, this.children[index]);
    }
};

// Removes every child node, text nodes included, the last one first.
Element.prototype.clearChildren = function () {
    while (this.firstChild) {
        this.removeChild(this.lastChild);
    }
};

// Returns the number's default decimal text with "0" put in front until it is at least
// size characters long (2 when size is absent or 0). It never shortens.
Number.prototype.pad = function (size) {
    const length = size || 2;
    let text = String(this);
    while (text.length < length) {
        text = "0" + text;
    }
    return text;
};

// Turns every range input of the page into a slider: a red fill up to its value, and a
// setValue that leaves the slider alone while a mouse button, finger or pen holds it.
function init() {
    for (const slider of document.querySelectorAll('input[type="range"]')) {
        // A maximum of 0 gives no percentage; the browser then rejects the gradient and
        // the fill stays as it was last painted.
        const changeFunction = () => {
            const percent = Math.round(slider.value / slider.max * 100);
            slider.style.background =
                "linear-gradient(90deg, rgba(200,55,55,1) " + percent + "%, #333 " + percent + "%)";
            // The same place for the fill that forced colours paint in system colours (main.css).
            if (Number.isFinite(percent)) {
                slider.style.setProperty("--fill", percent + "%");
            }
        };

        // Writes through the input's value property, so the browser clamps the value and
        // moves it to the step before the fill is computed from it.
        slider.setValue = (value) => {
            if (slider.mousedown) {
                return;
            }
            slider.value = value;
            changeFunction();
        };

        // Held from a press on the slider until the same pointer lets go, wherever it
        // then is. A finger sends no mouse events while it drags, so the flag (named for
        // the mouse) follows pointer events, which mouse, touch and pen all send.
        let holder = null;
        slider.addEventListener("pointerdown", (event) => {
            holder = event.pointerId;
            slider.mousedown = true;
        });
        const release = (event) => {
            if (event.pointerId === holder) {
                holder = null;
                slider.mousedown = false;
            }
        };
        window.addEventListener("pointerup", release, true);
        window.addEventListener("pointercancel", release, true);
        slider.addEventListener("input", changeFunction);
        slider.addEventListener("change", changeFunction);

        changeFunction();
    }
}

// Registered before main.js registers its start-up, so the sliders are ready first.
window.addEventListener("load", init);

// An element of role "button" (the header's icons, a card's title and close icon, a dialog's
// close icon) acts on Enter and Space as a button does: by a click. Enter clicks as it goes
// down, Space as it comes up on the element it went down on.
let spacePressedOn = null;

document.addEventListener("keydown", (event) => {
    if (!(event.target instanceof Element) || !event.target.matches('[role="button"]')) {
        return;
    }
    if (event.key === "Enter") {
        // Cancelled, so that the key goes no further: not to a field that the click focuses.
        event.preventDefault();
        event.target.click();
    } else if (event.key === " ") {
        // Nor does Space scroll the page.
        event.preventDefault();
        spacePressedOn = event.target;
    }
});

document.addEventListener("keyup", (event) => {
    if (event.key !== " ") {
        return;
    }
    const target = spacePressedOn;
    spacePressedOn = null;
    if (target === event.target) {
        event.preventDefault();
        target.click();
    }
});

// The focus ring shows only while the keyboard is in use: browsers also ring a text field,
// and WebKit a dialog's first control, that a click or a tap has focused. The class marks a
// pointer (mouse, finger, pen) as last used; a key clears it, but for typing into a text field.
window.addEventListener("pointerdown", () => {
    document.documentElement.classList.add("pointer-input");
}, true);

window.addEventListener("keydown", (event) => {
    const typing = event.target instanceof Element && event.target.matches('input[type="url"]')
        && event.key !== "Tab" && event.key !== "Escape";
    if (!typing) {
        document.documentElement.classList.remove("pointer-input");
    }
}, true);
