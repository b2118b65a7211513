// Page controller: start-up, the once-a-second refresh, the player bar, and the dialogs.

let displaySelectDialog;
let audioSinkSelectDialog;
let openNewVideoDialog;
let closeVideoDialog;
// The id of the video the close-video dialog asks about; kept after the dialog closes.
let closeVideoDialogID;

let videoTemplate;
let videoContainer;
// The live cards; the card at position i owns the i-th child element of videoContainer.
let currentVideos = [];
// The current video record of the last refresh: the player bar acts on it.
let currentVideoData;

let seekbar;
let volumeBar;
let playPauseButton;
let replayButton;
let forwardButton;
let playPauseButtonIcon;
let currentTimestamp;
let videoLength;

function main() {
    displaySelectDialog = document.getElementById("display-select-dialog");
    audioSinkSelectDialog = document.getElementById("audio-sink-select-dialog");
    openNewVideoDialog = document.getElementById("open-new-video-dialog");
    closeVideoDialog = document.getElementById("close-video-dialog");
    videoTemplate = document.getElementById("video-template");
    videoContainer = document.getElementById("video-container");
    seekbar = document.getElementById("seekbar");
    volumeBar = document.getElementById("volume-bar");
    playPauseButton = document.getElementById("play-pause");
    replayButton = document.getElementById("replay");
    forwardButton = document.getElementById("forward");
    playPauseButtonIcon = playPauseButton.querySelector(".material-symbols-outlined");
    currentTimestamp = document.getElementById("current-timestamp");
    videoLength = document.getElementById("video-length");

    playPauseButton.addEventListener("click", onPlayPauseButtonClicked);
    replayButton.addEventListener("click", onReplayButtonClicked);
    forwardButton.addEventListener("click", onForwardButtonClicked);
    // "change" comes when the thumb is released; "input" at every step of a drag.
    seekbar.addEventListener("change", onSeekbarChanged);
    volumeBar.addEventListener("input", onVolumeBarChanged);
    // What a screen reader is told of a slider follows the person's focus, keys and drags at once.
    for (const slider of [seekbar, volumeBar]) {
        slider.addEventListener("input", describeSliders);
        slider.addEventListener("focus", describeSliders);
    }

    for (const dialog of [displaySelectDialog, audioSinkSelectDialog, openNewVideoDialog, closeVideoDialog]) {
        dialog.addEventListener("close", retellFocus);
    }
    takeChoicesOnConfirm(document.getElementById("display-select-dialog-form"));
    takeChoicesOnConfirm(document.getElementById("audio-sink-select-dialog-form"));

    updateUI();
    // Refreshes may overlap when answers are slow: the list that arrives last wins.
    setInterval(updateUI, 1000);
}

window.addEventListener("load", main);

// One refresh. A list that cannot be fetched or parsed, or is not an array, ends it
// before anything changes, so the page keeps the state of the last good refresh.
async function updateUI() {
    const videoDatas = await listVideos();
    if (!Array.isArray(videoDatas)) {
        return;
    }

    const display = localStorage.getItem("display");
    // Loose equality: with no display stored, a record on no display (null or absent) counts.
    currentVideoData = videoDatas.find((videoData) => videoData.display == display);

    if (currentVideoData) {
        seekbar.disabled = false;
        volumeBar.disabled = false;
        playPauseButton.disabled = false;
        replayButton.disabled = false;
        forwardButton.disabled = false;

        const timestamps = formatTimestamps(currentVideoData.progress, currentVideoData.duration);
        currentTimestamp.textContent = timestamps.progress;
        videoLength.textContent = timestamps.duration;

        // The maximum first, so that the value is bounded by the new one.
        seekbar.max = currentVideoData.duration;
        seekbar.setValue(currentVideoData.progress);
        volumeBar.setValue(currentVideoData.volume);

        // The icon and the name say what a press does. The icon's text is written only when
        // it changes: a press held over a refresh then still ends in a click in WebKit, which
        // fires none when the text node pressed has been replaced.
        const icon = currentVideoData.paused ? "play_circle" : "pause_circle";
        if (playPauseButtonIcon.textContent !== icon) {
            playPauseButtonIcon.textContent = icon;
        }
        playPauseButton.setAttribute("aria-label", currentVideoData.paused ? "Play" : "Pause");
    } else {
        seekbar.disabled = true;
        seekbar.setValue(0);
        volumeBar.disabled = true;
        playPauseButton.disabled = true;
        playPauseButtonIcon.textContent = "play_circle";
        playPauseButton.setAttribute("aria-label", "Play");
        replayButton.disabled = true;
        forwardButton.disabled = true;
        currentTimestamp.textContent = "";
        videoLength.textContent = "";
    }
    describeSliders();

    await refreshVideoList(videoDatas);
}

// Brings the cards in line with the list. Cards are never moved: a new card goes in at
// its list index among the cards as they stand, an existing one is updated in place.
async function refreshVideoList(videoDatas) {
    const listIDs = videoDatas.map((videoData) => videoData.id);
    const cardIDs = currentVideos.map((video) => video.videoID);
    const missingIDs = listIDs.filter((id) => !cardIDs.includes(id));
    const unneededIDs = cardIDs.filter((id) => !listIDs.includes(id));

    for (const id of unneededIDs) {
        const index = currentVideos.findIndex((video) => video.videoID === id);
        const item = currentVideos[index].item;
        const hadFocus = item.contains(document.activeElement) || item.contains(focusReturning);
        currentVideos[index].hide();
        currentVideos.splice(index, 1);
        // The keyboard's focus would fall back to the top of the page: keep it among the cards.
        if (hadFocus) {
            (currentVideos[index] || currentVideos[index - 1])?.focus();
        }
    }

    for (let i = 0; i < videoDatas.length; i++) {
        const videoData = videoDatas[i];
        // A record without metadata cannot be drawn: it gets no card (an existing card
        // keeps its last drawing), and the other records are reconciled all the same.
        if (typeof videoData.metadata !== "object" || videoData.metadata === null) {
            continue;
        }
        if (missingIDs.includes(videoData.id)) {
            const video = new Video(videoData);
            video.showAt(i);
            currentVideos.splice(i, 0, video);
        } else {
            currentVideos.find((video) => video.videoID === videoData.id).update(videoData);
        }
    }
}

// The two time labels. Whole seconds are shown (65.5 s is 01:05), and the hours form is
// taken when either value reaches an hour, so a long progress never loses its hours.
function formatTimestamps(progress, duration) {
    const split = (value) => {
        const seconds = Math.floor(value);
        return {
            hours: Math.floor(seconds / 3600),
            minutes: Math.floor((seconds % 3600) / 60),
            seconds: seconds % 60,
        };
    };
    const progressParts = split(progress);
    const durationParts = split(duration);
    const withHours = durationParts.hours > 0 || progressParts.hours > 0;
    const format = (parts) => {
        const minutesAndSeconds = parts.minutes.pad(2) + ":" + parts.seconds.pad(2);
        return withHours ? parts.hours.pad(2) + ":" + minutesAndSeconds : minutesAndSeconds;
    };
    return { progress: format(progressParts), duration: format(durationParts) };
}

// What a screen reader is told of each slider's position, aria-valuenow and aria-valuetext
// ("1:23 of 4:56", "80 %"), is kept apart from the value that draws it, which each refresh
// moves: a screen reader speaks every change of the focused slider's position, and a playing
// video would be read out every second over whatever the person does. The told position
// follows the slider at once while it has no focus, when it takes the focus, and at each key
// or drag on it (event: the focus or input on it); while it has the focus, a refresh is told
// at most once every SLIDER_QUIET_MS.
const SLIDER_QUIET_MS = 10000;
const sliderToldAt = new Map();

function describeSliders(event) {
    for (const slider of [seekbar, volumeBar]) {
        const byPerson = event !== undefined && event.target === slider;
        const quietFor = Date.now() - (sliderToldAt.get(slider) ?? -Infinity);
        if (byPerson || document.activeElement !== slider || quietFor >= SLIDER_QUIET_MS) {
            tellSliderPosition(slider);
        }
    }
}

// Without a current video the seek bar's position means nothing, and it tells none.
function tellSliderPosition(slider) {
    sliderToldAt.set(slider, Date.now());
    let text = slider.value + " %";
    if (slider === seekbar) {
        if (!currentVideoData) {
            seekbar.removeAttribute("aria-valuenow");
            seekbar.removeAttribute("aria-valuetext");
            return;
        }
        const spoken = (time) => time.replace(/^0(?=\d)/, "");
        const times = formatTimestamps(Number(seekbar.value), Number(seekbar.max));
        text = spoken(times.progress) + " of " + spoken(times.duration);
    }
    slider.setAttribute("aria-valuenow", slider.value);
    slider.setAttribute("aria-valuetext", text);
}

// Player bar handlers: each acts on the current video record of the last refresh, and
// does nothing while there is none; the volume is sent without a video id.

function onPlayPauseButtonClicked() {
    if (!currentVideoData) {
        return;
    }
    // Decided from the record, not from the icon.
    if (currentVideoData.paused) {
        unpauseVideo(currentVideoData.id);
    } else {
        pauseVideo(currentVideoData.id);
    }
}

function onReplayButtonClicked() {
    if (!currentVideoData) {
        return;
    }
    seekVideoRelative(currentVideoData.id, -10);
}

function onForwardButtonClicked() {
    if (!currentVideoData) {
        return;
    }
    seekVideoRelative(currentVideoData.id, 10);
}

function onSeekbarChanged() {
    if (!currentVideoData) {
        return;
    }
    seekVideo(currentVideoData.id, parseInt(seekbar.value, 10));
}

function onVolumeBarChanged() {
    setVolume(parseFloat(volumeBar.value));
}

// Dialogs. The select dialogs rebuild their options from a fresh list at each opening;
// a list that fails leaves the dialog closed and its form as it was. When a dialog closes, the
// browser gives the focus back to the control that had it at the opening: the one that opened it.

// When a dialog closes, the browser gives the focus back to its opener; a screen reader (Orca)
// then puts its own place on the opener as the dialog leaves its tree, takes the focus's return
// for a move to where it already is, and says nothing. The focus leaves the opener and comes
// back a moment later, which it tells. A key pressed in that moment keeps where it took the focus.
const FOCUS_RETURN_MS = 100;

let focusReturning = null;

function retellFocus() {
    const opener = document.activeElement;
    if (!opener || opener === document.body) {
        return;
    }
    focusReturning = opener;
    opener.blur();
    setTimeout(() => {
        if (focusReturning === opener && document.activeElement === document.body) {
            opener.focus();
        }
        focusReturning = null;
    }, FOCUS_RETURN_MS);
}

// An arrow key in a select dialog moves the choice without taking it, which would close the
// dialog after one step; Enter or Space takes the focused option, as a click on it does, and
// the close icon takes what is checked. Escape leaves the stored choice as it was.
function takeChoicesOnConfirm(form) {
    let arrowDown = false;
    form.addEventListener("keydown", (event) => {
        if (event.target.type !== "radio") {
            return;
        }
        if (event.key.startsWith("Arrow")) {
            arrowDown = true;
        } else if (event.key === "Enter" || event.key === " ") {
            // Enter would submit the form, reloading the page.
            event.preventDefault();
            event.target.checked = true;
            event.target.dispatchEvent(new Event("change", { bubbles: true }));
        }
    });
    form.addEventListener("keyup", () => {
        arrowDown = false;
    });
    // Captured at the form, so that an arrow key's change never reaches the option's handler.
    form.addEventListener("change", (event) => {
        if (arrowDown) {
            event.stopPropagation();
        }
    }, true);
}

async function onShowSelectDisplayDialogClicked() {
    const displays = await listDisplays();
    if (!Array.isArray(displays)) {
        return;
    }
    const currentDisplay = localStorage.getItem("display");
    const form = document.getElementById("display-select-dialog-form");
    form.clearChildren();
    // Each option is a hidden radio followed by the label the user sees.
    for (const display of displays) {
        const radio = document.createElement("input");
        radio.type = "radio";
        radio.name = "display";
        radio.id = "display_" + display;
        radio.value = display;
        radio.addEventListener("change", onCloseSelectDisplayDialogClicked);
        radio.checked = display === currentDisplay;
        form.appendChild(radio);

        const label = document.createElement("label");
        label.htmlFor = radio.id;
        label.textContent = display;
        form.appendChild(label);
    }
    describeOptions(form);
    autofocusOption(form);
    displaySelectDialog.showModal();
}

// For a screen reader each option is one stop, the radio, named by its label's text and told
// its place ("2 of 3"); the label, which draws it and takes its clicks, is hidden from it, or
// browse mode would read each option twice, the label and then the radio.
function describeOptions(form) {
    const radios = [...form.querySelectorAll('input[type="radio"]')];
    radios.forEach((radio, position) => {
        radio.setAttribute("aria-label", radio.labels[0].textContent);
        radio.setAttribute("aria-description", (position + 1) + " of " + radios.length);
        radio.labels[0].setAttribute("aria-hidden", "true");
    });
}

// Opening puts the focus on the checked option, or on the first when none is checked, where
// Tab enters a radio group.
function autofocusOption(form) {
    const option = form.querySelector("input:checked") || form.querySelector("input");
    if (option) {
        option.autofocus = true;
    }
}

// Stores the selection as the current display; it takes effect at the next refresh.
// The dialog stays open 100 ms, so the chosen option shows lit.
function onCloseSelectDisplayDialogClicked() {
    // The radio group by name: with two or more radios the checked one's value ("" when
    // none is), with one radio that radio's value, and nothing at all without options.
    const selection = document.getElementById("display-select-dialog-form").elements["display"];
    if (selection) {
        localStorage.setItem("display", selection.value);
    }
    setTimeout(() => displaySelectDialog.close(), 100);
}

async function onShowSelectAudioSinkDialogClicked() {
    const sinks = await listAudioSinks();
    if (!Array.isArray(sinks)) {
        return;
    }
    const currentSink = localStorage.getItem("audio-sink");
    const form = document.getElementById("audio-sink-select-dialog-form");
    form.clearChildren();
    // Of each sink only its description is used: option text, value and the choice sent.
    sinks.forEach((sink, position) => {
        const radio = document.createElement("input");
        radio.type = "radio";
        radio.name = "audiosink";
        radio.id = "audiosink_" + position;
        radio.value = sink.description;
        radio.addEventListener("change", onCloseSelectAudioSinkDialogClicked);
        radio.checked = sink.description === currentSink;
        form.appendChild(radio);

        const label = document.createElement("label");
        label.htmlFor = radio.id;
        label.textContent = sink.description;
        form.appendChild(label);
    });
    describeOptions(form);
    autofocusOption(form);
    audioSinkSelectDialog.showModal();
}

// Stores and sends the selection; closes 100 ms later.
function onCloseSelectAudioSinkDialogClicked() {
    const selection = document.getElementById("audio-sink-select-dialog-form").elements["audiosink"];
    if (selection) {
        localStorage.setItem("audio-sink", selection.value);
        changeAudioSink(selection.value);
    }
    setTimeout(() => audioSinkSelectDialog.close(), 100);
}

function onShowOpenNewVideoDialogClicked() {
    document.getElementById("open-new-video-dialog-link").value = "";
    openNewVideoDialog.showModal();
}

// The link is sent as typed: neither checked nor trimmed.
function onOpenVideoButtonClicked() {
    openVideo(document.getElementById("open-new-video-dialog-form").elements["link"].value);
    openNewVideoDialog.close();
}

function onOpenVideoInBackgroundButtonClicked() {
    openVideoInBackground(document.getElementById("open-new-video-dialog-form").elements["link"].value);
    openNewVideoDialog.close();
}

function onCloseOpenNewVideoDialogClicked() {
    openNewVideoDialog.close();
}

function askForCloseVideoConfirmation(videoID, videoTitle) {
    document.getElementById("close-video-dialog-title").textContent = videoTitle;
    closeVideoDialogID = videoID;
    closeVideoDialog.showModal();
}

function onCloseVideoButtonClicked() {
    closeVideo(closeVideoDialogID);
    closeVideoDialog.close();
}

function onCancelCloseVideoButtonClicked() {
    closeVideoDialog.close();
}

function onCloseCloseVideoDialogClicked() {
    closeVideoDialog.close();
}
