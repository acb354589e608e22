"""Short English causes of a failed job's status bytes.

A copy of the table in rk512_common/status_causes.cpp, which a test of the
build (test_status_causes) holds this file to, row for row: a new number
goes into both. One row a line, "number: text," as below.
"""

# The 3964R line status (stat3964).
STAT3964 = {
    1: "no answer from the controller in time: no reaction, a block it sent broke off, or its repeat never came",
    2: "the controller is not ready to receive: it answered the start of our block with NAK",
    3: "the controller refused our block with NAK: damaged on the line",
    4: "the controller answered our block with a wrong character instead of DLE",
    5: "a block from the controller had a wrong block check character (BCC)",
    6: "a block from the controller had a broken DLE sequence",
    7: "parity error on the line: check the parity of both sides",
    8: "framing error on the line: check the speed and the stop bits of both sides",
    9: "receive overrun: characters from the controller were lost",
    10: "break on the line: cable unplugged or the controller restarting",
    11: "both sides bid for the line every time: give them different priorities",
    12: "the controller never acknowledged our block: switched off, unplugged or set differently",
    13: "a block from the controller was longer than the receive limit",
    14: "the controller's reaction telegram was malformed",
    15: "the controller's reaction telegram came out of sequence",
    16: "the line was lost during the job, or the server shut down",
    17: "line down: the server has no open line to the controller and keeps reopening it",
    18: "a block from the controller could not be stored",
    19: "internal: the line engine was handed a block while another was in flight",
    20: "line busy or noisy: the telegram did not get onto the line in time",
    21: "job withdrawn before it reached the line: its client gave up",
}

# The partner's RK512 error number (stat512).
RK512 = {
    0x0A: "the controller cannot reach the area (memory missing, access denied) or timed out",
    0x0C: "request refused: a data type, block number (at most 255 on the line) or word range the controller cannot take, or an error in the command telegram",
    0x10: "the controller found an error in the telegram header",
    0x12: "the controller does not allow this system command",
    0x14: "data block does not exist in the controller, or is not allowed",
    0x16: "the controller does not know the command (third command byte)",
    0x2A: "the controller's CPU is in STOP",
    0x32: "data block locked by a coupling flag that is still set",
    0x34: "the controller found a telegram of the wrong length",
    0x36: "the controller found an error in a continuation telegram (sequence)",
}


def job_cause(stat3964, stat512):
    """The cause of a failed job's status bytes, as the library's texts read
    them: the line status when it is not 0, else the RK512 error number.
    None when both are 0."""
    if stat3964:
        return STAT3964.get(stat3964, f"3964R status {stat3964}, unknown to this program")
    if stat512:
        return RK512.get(stat512, f"RK512 error number 0x{stat512:02X}, unknown to this program")
    return None
