// The video card: one card in the card area per open video, made from #video-template.

class Video {
    constructor(videoData) {
        this.videoID = videoData.id;
        // Imported into the page's own document, so a relative thumbnail resolves against it.
        this.root = document.importNode(videoTemplate.content, true);
        this.item = this.root.querySelector(".video-item");
        this.closeButton = this.item.querySelector(".video-close");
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
        this.videoProgressPrimary.style.width = progressPercent + "%";
        this.videoProgressSecondary.style.width = bufferedPercent + "%";

        if (videoData.display == localStorage.getItem("display")) {
            this.img.classList.add("shown-on-display");
        } else {
            this.img.classList.remove("shown-on-display");
        }
    }

    showAt(index) {
        videoContainer.insertChildAtIndex(this.item, index);
    }

    hide() {
        this.item.remove();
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
