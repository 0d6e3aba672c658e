// The letterbox arithmetic on its own: where a picture lands inside the visualisation area.
#include <gtest/gtest.h>

#include "video/letterbox.h"

TEST(Letterbox, Table) {
    // One row per case: the area, the picture's size, the picture's and then the stream's sample
    // aspect ratio, the rectangle expected, and a name that labels any failure.
    struct Case {
        const char* name;
        int areaW, areaH, picW, picH;
        // Going by the rows, the picture's SAR is used when both its parts are positive, else the
        // stream's unless it has a zero part, else pixels count as square.
        int picSarNum, picSarDen, streamSarNum, streamSarDen;
        // Worked row: 720x576 at 16:15 shows as 768x576, which is 4:3, so a 1000x600 area is
        // filled in height at 800x600 and centred at x = (1000 - 800) / 2 = 100.
        LetterboxRect expected;
    } cases[] = {
        {"4:3 in a wider area: bars left and right", 800, 480, 640, 480, 1, 1, 0, 1, {80, 0, 640, 480}},
        {"16:9 in a 4:3 area: bars above and below", 640, 480, 1920, 1080, 1, 1, 0, 1, {0, 60, 640, 360}},
        {"anamorphic picture SAR 16:15", 1000, 600, 720, 576, 16, 15, 0, 1, {100, 0, 800, 600}},
        {"picture SAR 0:1 falls back to the stream's", 1000, 600, 720, 576, 0, 1, 16, 15, {100, 0, 800, 600}},
        {"both SARs 0:1 mean square pixels", 1000, 600, 720, 576, 0, 1, 0, 1, {125, 0, 750, 600}},
        {"negative picture SAR falls back to the stream's", 1000, 600, 720, 576, -16, 15, 16, 15, {100, 0, 800, 600}},
        {"stream SAR with a zero part is ignored", 1000, 600, 720, 576, 0, 0, 16, 0, {125, 0, 750, 600}},
        {"same aspect fills the area", 1280, 720, 1920, 1080, 1, 1, 1, 1, {0, 0, 1280, 720}},
        {"narrow tall area rounds to the nearest row", 100, 1000, 1920, 1080, 1, 1, 0, 1, {0, 472, 100, 56}},
        {"height 0 is compared as 1 and drawn at least 1x1", 800, 0, 640, 480, 1, 1, 0, 1, {400, 0, 1, 1}},
        {"empty area still gives 1x1", 0, 0, 640, 480, 1, 1, 0, 1, {0, 0, 1, 1}},
        {"tiny SAR squeezes the width to at least 1", 800, 480, 640, 480, 1, 100000, 0, 1, {400, 0, 1, 480}},
        {"picture without a size takes the whole area", 320, 200, 0, 480, 1, 1, 0, 1, {0, 0, 320, 200}},
    };
    for (const Case& c : cases) {
        LetterboxRect r = Letterbox(c.areaW, c.areaH, c.picW, c.picH, c.picSarNum, c.picSarDen,
                                    c.streamSarNum, c.streamSarDen);
        // Each field is checked separately so a failure names the coordinate that was wrong.
        EXPECT_EQ(r.x, c.expected.x) << c.name;
        EXPECT_EQ(r.y, c.expected.y) << c.name;
        EXPECT_EQ(r.width, c.expected.width) << c.name;
        EXPECT_EQ(r.height, c.expected.height) << c.name;
    }
}
