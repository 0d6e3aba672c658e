/* Identifiers of the plug-in's resources, shared by the resource scripts and the code that loads
   them. Plain defines, so that the resource compiler reads this header too. */
#pragma once

#define IDD_LYRICS_SETTINGS 1000

/* Controls of the lyrics settings dialog; the labels have no identifier of their own (-1). */
#define IDC_SERVICE_URL 201
#define IDC_USE_SERVICE 202
#define IDC_SAVE_SIDECAR 203
#define IDC_CUR_COLOR 204
#define IDC_FONT_NAME 205
#define IDC_FONT_SIZE 206
#define IDC_OFFSET_TENTHS 207
