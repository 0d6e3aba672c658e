#include "video/letterbox.h"

static int AtLeastOne(int value) {
    return value < 1 ? 1 : value;
}

LetterboxRect Letterbox(int areaWidth, int areaHeight, int pictureWidth, int pictureHeight,
                        int pictureSarNum, int pictureSarDen, int streamSarNum, int streamSarDen) {
    LetterboxRect rect = {0, 0, AtLeastOne(areaWidth), AtLeastOne(areaHeight)};
    if (pictureWidth <= 0 || pictureHeight <= 0)
        return rect;

    double sar = 1.0;
    if (pictureSarNum > 0 && pictureSarDen > 0)
        sar = (double)pictureSarNum / pictureSarDen;
    else if (streamSarNum > 0 && streamSarDen > 0)
        sar = (double)streamSarNum / streamSarDen;
    double aspect = sar * pictureWidth / pictureHeight;

    // A host may hand over an area of height 0 while its window is being laid out.
    int heightAsDivisor = areaHeight > 1 ? areaHeight : 1;
    int dw, dh;
    if ((double)areaWidth / heightAsDivisor > aspect) {
        // Wider than the picture: bars left and right. dw stays below areaWidth, so it fits.
        dw = (int)(aspect * areaHeight + 0.5);
        dh = areaHeight;
        rect.x = (areaWidth - dw) / 2;
        rect.y = 0;
    } else {
        // Taller: bars above and below; dh stays within areaHeight + 1.
        dh = (int)(areaWidth / aspect + 0.5);
        dw = areaWidth;
        rect.x = 0;
        rect.y = (areaHeight - dh) / 2;
    }
    rect.width = AtLeastOne(dw);
    rect.height = AtLeastOne(dh);
    return rect;
}
