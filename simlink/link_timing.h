// How the link is paced, by the gauge's workers and by the source's loop alike.
#pragma once

// While the link is down, a new open once a second.
constexpr unsigned LinkReopenMs = 1000;
// Between two exchanges of an open link.
constexpr unsigned LinkPollPauseMs = 1;
