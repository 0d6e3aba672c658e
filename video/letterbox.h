// Where a picture goes inside the visualisation area: scaled to fit, centred, its aspect ratio
// kept, the rest of the area left to the black bars. Pure arithmetic on standard types, so it
// also builds natively.
#pragma once

struct LetterboxRect {
    int x, y;           // top-left corner of the picture inside the area
    int width, height;  // at least 1 each
};

// The sample aspect ratio is the picture's when both of its parts are positive, else the
// stream's when both of its parts are positive, else square pixels. pictureWidth and
// pictureHeight must be positive; otherwise the whole area is returned (at least 1 x 1).
LetterboxRect Letterbox(int areaWidth, int areaHeight, int pictureWidth, int pictureHeight,
                        int pictureSarNum, int pictureSarDen, int streamSarNum, int streamSarDen);
