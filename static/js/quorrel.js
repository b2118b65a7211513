// Player API client: one function per player service operation, each a call under /api/.

// Query functions: GET without a body; each resolves to the parsed JSON answer and rejects
// when the request fails or the body is not JSON.

async function listVideos() {
    const response = await fetch("/api/video/list/");
    return await response.json();
}

async function listDisplays() {
    const response = await fetch("/api/display/list/");
    return await response.json();
}

async function listAudioSinks() {
    const response = await fetch("/api/audio/list/");
    return await response.json();
}

// Command functions: POST with a JSON body, sent without waiting. All but the audio sink
// change refresh the page once the answer has arrived, whatever its status.

function changeAudioSink(sink) {
    fetch("/api/audio/change/", {
        method: "POST",
        body: JSON.stringify({ sink: sink }),
    });
}

function showVideo(videoID, display) {
    fetch("/api/video/show/", {
        method: "POST",
        body: JSON.stringify({ id: videoID, display: display }),
    }).then(updateUI);
}

function hideVideo(videoID) {
    fetch("/api/video/hide/", {
        method: "POST",
        body: JSON.stringify({ id: videoID }),
    }).then(updateUI);
}

// Opens on the current display as stored at the moment of the call (null when none).
function openVideo(link) {
    fetch("/api/video/open/", {
        method: "POST",
        body: JSON.stringify({ link: link, display: localStorage.getItem("display") }),
    }).then(updateUI);
}

function openVideoInBackground(link) {
    fetch("/api/video/open/hide/", {
        method: "POST",
        body: JSON.stringify({ link: link }),
    }).then(updateUI);
}

function closeVideo(videoID) {
    fetch("/api/video/close/", {
        method: "POST",
        body: JSON.stringify({ id: videoID }),
    }).then(updateUI);
}

function pauseVideo(videoID) {
    fetch("/api/video/pause/", {
        method: "POST",
        body: JSON.stringify({ id: videoID }),
    }).then(updateUI);
}

// The player service calls resuming "play".
function unpauseVideo(videoID) {
    fetch("/api/video/play/", {
        method: "POST",
        body: JSON.stringify({ id: videoID }),
    }).then(updateUI);
}

function seekVideo(videoID, second) {
    fetch("/api/video/seek/", {
        method: "POST",
        body: JSON.stringify({ id: videoID, second: second }),
    }).then(updateUI);
}

function seekVideoRelative(videoID, second) {
    fetch("/api/video/seek/relative/", {
        method: "POST",
        body: JSON.stringify({ id: videoID, second: second }),
    }).then(updateUI);
}

function setVolume(volume) {
    fetch("/api/video/volume/", {
        method: "POST",
        body: JSON.stringify({ volume: volume }),
    }).then(updateUI);
}
