// The character interface of the CAN micro-controller: the sides write request
// frames into it and read responses out, the server receives and replies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blackboard.h"
#include "generic.h"
#include "mutex.h"
#include "semaphore.h"

constexpr uint8_t CANMIC_TIMING_RECORDS = 8;

struct canmic_timing_t {
    uint32_t timestamp; // when the exchange entered mid
    uint8_t req[3];     // first request bytes, 0 when the exchange failed
    uint8_t resp[3];    // first response bytes, 0 when the exchange failed
    uint8_t duration;   // ms waited for the response, capped at 255
    uint8_t peer;
};

struct canmic_medium_t {
    infoblock_semaphore_t request;  // messages waiting for the server
    infoblock_semaphore_t reply[2]; // reply[s - 1]: the server answered side s
    blackboard_t blackboard;
    infoblock_mutex_t tlock;        // "timing lock": guards timing and tindex only
    // exchange[s - 1]: held by the proxy that is carrying an exchange of side s.
    // Either proxy may be handed a side's request (the side is told by the source
    // port), and two exchanges of one side must never share its slot.
    infoblock_mutex_t exchange[2];
    canmic_timing_t timing[CANMIC_TIMING_RECORDS];
    uint8_t tindex;                 // record the next exchange will use
};

struct infoblock_canmic_medium_ops {
    int32_t (*create)(canmic_medium_t *medium);
    int32_t (*destroy)(canmic_medium_t *medium);
    int32_t (*reply)(canmic_medium_t *medium, uint8_t peer, const uint8_t *buf, size_t len);
    // timeout as for iSemaphore.wait
    int32_t (*receive)(canmic_medium_t *medium, uint8_t *peer, uint8_t *buf, uint8_t *bufsiz,
                       uint32_t timeout);
    int32_t (*start)(canmic_medium_t *medium, uint8_t peer, uint32_t tries);
    int32_t (*mid)(canmic_medium_t *medium, uint8_t peer, uint32_t timeout);
    int32_t (*stop)(canmic_medium_t *medium, uint8_t peer);
    int32_t (*getsz)(canmic_medium_t *medium, uint8_t peer, uint32_t *sz);
    int32_t (*getch)(canmic_medium_t *medium, uint8_t peer, uint32_t idx, uint8_t *ch);
    int32_t (*putch)(canmic_medium_t *medium, uint8_t peer, uint32_t idx, uint8_t ch);
    int32_t (*puterror)(canmic_medium_t *medium, uint8_t peer, uint8_t err);
    int32_t (*dirty)(canmic_medium_t *medium, uint8_t block);
    int32_t (*put_slot)(canmic_medium_t *medium, int32_t lock, uint8_t code, const uint8_t *buf,
                        size_t bufsiz);
    int32_t (*show)(canmic_medium_t *medium);
};

extern "C" const infoblock_canmic_medium_ops iCanmicMedium;
extern "C" const infoblock_generic_medium_ops iCanmicGenericMedium;
