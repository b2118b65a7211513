// The video card: one card in the card area per open video, made from #video-template.

class Video {
    constructor(videoData) {
        this.videoID = videoData.id;
        // Imported into the page's own document, so a relative thumbnail resolves against it.
        this.root = document.importNode(videoTemplate.content, true);
        this.item = this.root.querySelector(".video-item");
        this.closeButton = this.item.querySelector(".video-close");
        // The title overlay: the card's main action for the keyboard and a screen reader, a
        // toggle named by the title and pressed while the video is on the current display.
        this.bottom = this.item.querySelector(".video-bottom");
        this.img = this.item.querySelector(".video-image");
        this.title = this.item.querySelector(".video-title");
        this.videoProgressPrimary = this.item.querySelector(".video-progress .primary");
        this.videoProgressSecondary = this.item.querySelector(".video-progress .secondary");

        this.item.addEventListener("click", this.enable.bind(this));
        this.closeButton.addEventListener("click", this.close.bind(this));

        this.update(videoData);
    }

    // Draws a newer record of the same video; throws a plain text when the ids differ.
    update(videoData) {
        if (videoData.id != this.videoID) {
            throw "tried to update video instance " + this.videoID + " with data from video " + videoData.id;
        }
        this.videoData = videoData;

        // Not bounded: a duration of 0 gives a width the browser refuses, so the bars
        // keep their widths; more than the duration gives a bar wider than the card.
        const progressPercent = videoData.progress / videoData.duration * 100;
        const bufferedPercent = videoData.buffered / videoData.duration * 100;

        this.img.src = videoData.metadata.thumbnail;
        // Written only when it changes, as the play/pause icon: a press on the title held
        // over a refresh still ends in a click.
        if (this.title.textContent !== videoData.title) {
            this.title.textContent = videoData.title;
        }
        this.closeButton.setAttribute("aria-label", "Close " + videoData.title);
        this.videoProgressPrimary.style.width = progressPercent + "%";
        this.videoProgressSecondary.style.width = bufferedPercent + "%";

        const shown = videoData.display == localStorage.getItem("display");
        this.img.classList.toggle("shown-on-display", shown);
        this.bottom.setAttribute("aria-pressed", String(shown));
    }

    showAt(index) {
        videoContainer.insertChildAtIndex(this.item, index);
    }

    hide() {
        this.item.remove();
    }

    // Puts the keyboard's focus on the card's main action.
    focus() {
        this.bottom.focus();
    }

    // A click on the card brings the video onto the current display, or takes it off
    // when it is already there.
    enable() {
        const display = localStorage.getItem("display");
        if (this.videoData.display != display) {
            showVideo(this.videoID, display);
        } else {
            hideVideo(this.videoID);
        }
    }

    // The close icon sits inside the card: keep its click from showing or hiding the video.
    close(event) {
        event.stopPropagation();
        askForCloseVideoConfirmation(this.videoID, this.videoData.title);
    }
}
