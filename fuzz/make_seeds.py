#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into corpus/<target>/. The seeds are small, valid (or nearly
valid) examples of what each parser reads, laid out as the target's harness reads its input; the fuzzer mutates
them from there. Run it again after a harness changes its input layout."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def be16(v):
    return struct.pack(">H", v & 0xFFFF)


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def section(data):
    return u16(len(data)) + data


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- USB descriptors as the camera returns them -------------------------------------------------------------

ISO_PACKET_SIZES = [0, 0, 128, 384, 640, 768, 896, 1023]


def interface(number, alternate, endpoints):
    return bytes([9, 4, number, alternate, endpoints, 0xFF, 0xFF, 0xFF, 0])


def endpoint(address, attributes, max_packet, interval):
    return bytes([7, 5, address, attributes]) + u16(max_packet) + bytes([interval])


def camera_configuration(number=0, alternates=8):
    body = interface(number, 0, 0)
    body += interface(number, 1, 3) + endpoint(0x82, 2, 64, 0) + endpoint(0x05, 2, 64, 0) + endpoint(0x83, 3, 8, 10)
    for alt in range(2, alternates):
        body += interface(number, alt, 2) + endpoint(0x81, 1, ISO_PACKET_SIZES[alt], 1) + endpoint(0x83, 3, 8, 10)
    total = 9 + len(body)
    return bytes([9, 2]) + u16(total) + bytes([1, 1, 0, 0xA0, 250]) + body


def device_descriptor(vendor=0x0518, product=0x0518):
    return bytes([18, 1, 0x10, 0x01, 0, 0, 0, 64]) + u16(vendor) + u16(product) + u16(0x0100) + bytes([0, 0, 0, 1])


def usb_descriptors():
    write("usb_descriptors", "camera", camera_configuration())
    write("usb_descriptors", "camera_interface1", camera_configuration(1))
    # Descriptors that lie: a zero length in the middle, an endpoint shorter than its type, a total beyond the end.
    cfg = bytearray(camera_configuration(0, 4))
    cfg[9 + 9 + 9] = 0
    write("usb_descriptors", "zero_length", bytes(cfg))
    cfg = bytearray(camera_configuration(0, 4))
    cfg[9 + 9 + 9] = 4
    write("usb_descriptors", "short_endpoint", bytes(cfg))
    cfg = bytearray(camera_configuration(0, 3))
    cfg[2:4] = u16(0xFFFF)
    write("usb_descriptors", "total_too_long", bytes(cfg))


def usb_interface():
    def seed(flags, device, head, full, selections, endpoints=b"", vendor=()):
        data = u8(flags) + section(device) + section(head) + section(full)
        data += u8(len(selections)) + b"".join(u8(i) + u8(a) for i, a in selections)
        data += u8(len(endpoints)) + endpoints
        return data + u8(len(vendor)) + b"".join(u8(1 if stall else 0) + section(reply) for stall, reply in vendor)

    cfg = camera_configuration()
    everything = [(0xFF, 7), (0xFF, 3), (0xFF, 1), (0xFF, 0)]
    write("usb_interface", "camera", seed(0, device_descriptor(), cfg[:9], cfg, everything))
    cfg1 = camera_configuration(1)
    write("usb_interface", "camera_interface1", seed(0, device_descriptor(), cfg1[:9], cfg1, [(0xFF, 2), (1, 1)]))
    # The head announces more than the whole returns; the second answer differs from the first.
    write("usb_interface", "truncated", seed(0, device_descriptor(), cfg[:9], cfg[:100], everything))
    other = camera_configuration(0, 3)
    write("usb_interface", "changed_answer", seed(0, device_descriptor(), cfg[:9], other, everything))
    # A device that refuses every alternate setting.
    write("usb_interface", "refuses_alternates", seed(1, device_descriptor(), cfg[:9], cfg, [(0xFF, 5), (0, 2)],
                                                      b"\x81\x02"))
    # The camera command set over vendor answers: whole, short, long and stalled replies.
    replies = [(False, bytes(range(255))), (False, bytes([0x01, 0x01, 0x00, 0x05]) + bytes(18)), (False, b"\x01"),
               (False, be32(0x00100000)), (False, b"\x00\x02"), (True, b""), (False, b"\x00\x00"),
               (False, b"\x7f" * 300)]
    write("usb_interface", "camera_commands", seed(0, device_descriptor(), cfg[:9], cfg, [(0xFF, 1)], vendor=replies))
    write("usb_interface", "camera_commands_short", seed(0, device_descriptor(), cfg[:9], cfg, [(0xFF, 1)],
                                                         vendor=[(False, b"\x05"), (True, b""), (False, b"")]))


# ---- Camera object records and parts ------------------------------------------------------------------------

def record(parts, video=0, width=0, height=0, frames=0, rate=0, sound=0, channels=0, bits=0, rate_hz=0,
           thumb=0, thumb_width=0, thumb_height=0, image=0, image_width=0, image_height=0):
    r = u8(parts) + be32(0) + bytes(13)
    r += be32(video) + be16(width) + be16(height) + be16(frames) + be16(rate) + bytes(5)
    r += be32(sound) + u8(channels) + u8(bits) + be16(rate_hz) + bytes(9)
    r += be32(thumb) + be16(thumb_width) + be16(thumb_height) + be16(0) + be16(0) + bytes(5)
    r += be32(image) + be16(image_width) + be16(image_height) + bytes(9)
    assert len(r) == 86
    return r


# A small MJPEG frame: start, a quantisation table whose bytes hold frame markers, restart interval, end.
FRAME = b"\xff\xd8" + b"\xff\xdb\x00\x06\xff\xd9\xff\xd8" + b"\xff\xdd\x00\x04\x00\x00" + bytes(range(40)) + b"\xff\xd9"

RECORDS = {
    "video": record(1, video=3 * len(FRAME), width=160, height=120, frames=3, rate=30),
    "sound": record(2, sound=1001, channels=1, bits=8, rate_hz=8000),
    "video_sound": record(3, video=2 * len(FRAME), width=160, height=120, frames=2, rate=30, sound=800,
                          channels=1, bits=16, rate_hz=11025),
    "picture": record(8, image=3000, image_width=640, image_height=480),
    "picture_thumb": record(12, thumb=16 * 12 * 3, thumb_width=16, thumb_height=12, image=2049, image_width=640,
                            image_height=480),
    "huge_sizes": record(3, video=0xFFFFFF00, frames=0xFFFF, rate=1, sound=0xFFFF0000, channels=2, bits=16,
                         rate_hz=44100, thumb=0xFFFFFFF0),
}


def camera_record():
    ids = be32(0x01000001) + be32(0x02000002) + be32(0x03000003) + be32(0x08000004) + be32(0x0C000005)
    for name, r in RECORDS.items():
        write("camera_record", name, r + u32(0) + ids)
    write("camera_record", "avi_filter", RECORDS["video"] + u32(0x300A) + ids)
    write("camera_record", "wav_filter", RECORDS["sound"] + u32(0x3008) + ids)
    write("camera_record", "jpeg_filter", RECORDS["picture"] + u32(0x3801) + ids)


def clip_files():
    def seed(r, flags=0, fail_at=0, lengths=(4096,), content=FRAME):
        return r + u8(flags) + u8(fail_at) + u8(len(lengths)) + b"".join(u16(n) for n in lengths) + content

    for name, r in RECORDS.items():
        write("clip_files", name, seed(r))
    write("clip_files", "video_odd_requests", seed(RECORDS["video"], lengths=(1, 7, 300, 511, 513)))
    write("clip_files", "video_sound_odd_requests", seed(RECORDS["video_sound"], lengths=(3, 250, 1000)))
    write("clip_files", "video_read_fails", seed(RECORDS["video"], flags=2, fail_at=4))
    write("clip_files", "sound_no_index", seed(RECORDS["sound"], flags=1, lengths=(40, 5, 2000)))
    write("clip_files", "thumb_small_requests", seed(RECORDS["picture_thumb"], lengths=(39, 2, 100)))


# ---- Completed requests of the streaming engine -------------------------------------------------------------

def usb_stream():
    def seed(kind, max_packet, packets, counted, requests, last, completions):
        return u8(kind) + u16(max_packet) + u8(packets) + u8(1 if counted else 0) + u16(requests) + u8(last) + \
            b"".join(completions)

    def iso(irp_status, urb_status, lengths, bad=()):
        return u8(irp_status) + u32(urb_status) + u32(len(lengths)) + \
            b"".join(u16(n) + u8(1 if i in bad else 0) for i, n in enumerate(lengths))

    def bulk(irp_status, urb_status, moved):
        return u8(irp_status) + u32(urb_status) + u32(moved)

    good = iso(0, 0, [1023, 500, 0, 1023, 12, 0, 0, 700])
    write("usb_stream", "isochronous_endless", seed(0, 1023, 8, False, 0, 0, [good, good, iso(0, 0, [0] * 8), good]))
    write("usb_stream", "isochronous_counted", seed(0, 640, 8, True, 3, 2,
                                                    [good, iso(0, 0, [640, 0, 0], bad={1}), good, good]))
    write("usb_stream", "isochronous_errors", seed(0, 128, 4, False, 0, 0,
                                                   [iso(1, 0xC0000004, []), iso(0, 0, [128] * 4, bad={0, 1, 2, 3}),
                                                    iso(0, 0, [129, 128, 5000, 1])]))
    write("usb_stream", "bulk_in_counted", seed(1, 64, 64, True, 3, 10,
                                                [bulk(0, 0, 4096), bulk(0, 0, 100), bulk(0, 0, 640)]))
    write("usb_stream", "bulk_in_failures", seed(1, 64, 16, False, 0, 0,
                                                 [bulk(1, 0xC0000004, 0), bulk(0, 0, 0xFFFFFFFF), bulk(4, 0, 0),
                                                  bulk(3, 0xC0007000, 0)]))
    write("usb_stream", "interrupt", seed(2, 8, 1, False, 0, 0, [bulk(0, 0, 8), bulk(0, 0, 3), bulk(0, 0, 9)]))
    write("usb_stream", "bulk_out", seed(3, 64, 16, True, 2, 5, [bulk(0, 0, 1024), bulk(0, 0, 320)]))


# ---- Requests into the driver ---------------------------------------------------------------------------------

# Positions in the harness's table of known codes.
CODE_INDEX = {"cti_version": 0, "cti_open": 1, "cti_transaction": 7, "dbg_version": 8, "dbg_transfer": 15,
              "vfw_version": 20, "vfw_set_format": 27, "vfw_read_frame": 29, "vpi_version": 30,
              "vpi_get_property": 32, "ptp_version": 38, "ptp_transfer": 43, "ptp_command": 44,
              "user_bind": 53}


def device_control():
    def user(choice, in_length, out_length, payload=b"", raw_code=None):
        data = u8(0) + u8(choice)
        if raw_code is not None:
            data += u32(raw_code)
        return data + u16(in_length) + u16(out_length) + payload

    def internal(choice, in_length, out_length, block, null_entries=False, raw_code=None):
        data = u8(3 if null_entries else 1) + u8(choice)
        if raw_code is not None:
            data += u32(raw_code)
        return data + u16(in_length) + u16(out_length) + block

    header = bytes([0xFF]) + bytes(63)
    for name, (index, size) in {"cti_version": ("cti_version", 20), "dbg_version": ("dbg_version", 20),
                                "vfw_version": ("vfw_version", 44), "vpi_version": ("vpi_version", 28),
                                "ptp_version": ("ptp_version", 28)}.items():
        write("device_control", name, user(CODE_INDEX[index], size, size, header[:size]))
        write("device_control", name + "_short", user(CODE_INDEX[index], size - 1, size, header[:size]))
    write("device_control", "cti_transaction", user(CODE_INDEX["cti_transaction"], 64, 64, header))
    write("device_control", "vfw_read_frame", user(CODE_INDEX["vfw_read_frame"], 44, 4096, header[:44]))
    write("device_control", "ptp_command", user(CODE_INDEX["ptp_command"], 40, 28, header[:40]))
    write("device_control", "user_bind", user(CODE_INDEX["user_bind"], 60, 60, bytes(28) + u16(81) + bytes(30)))
    write("device_control", "raw_code", user(0x80, 8, 8, bytes(8), raw_code=0x00221FFC))
    write("device_control", "neither_method", user(0x80, 8, 8, bytes(8), raw_code=0x00220003))

    block = bytes(28) + u16(81) + bytes(30)
    write("device_control", "bind", internal(0, 60, 60, block))
    write("device_control", "bind_null_entries", internal(0, 60, 60, block, null_entries=True))
    write("device_control", "bind_short", internal(0, 59, 60, block))
    write("device_control", "bind_old_version", internal(0, 60, 60, bytes(28) + u16(80) + bytes(30)))
    write("device_control", "unbind", internal(1, 0, 0, b""))
    write("device_control", "internal_other", internal(2, 60, 60, block, raw_code=0x00224008))


# ---- Video formats from the stream's clients ----------------------------------------------------------------

def stream_formats():
    def rng(kind, bits, min_w, min_h, max_w, max_h, step_w, step_h, fastest, slowest):
        return u8(kind) + u8(bits) + u16(min_w) + u16(min_h) + u16(max_w) + u16(max_h) + u8(step_w) + u8(step_h) + \
            u8(fastest) + u8(slowest)

    def ranges(*items, default=(320, 240)):
        return u8(len(items) - 1) + b"".join(items) + u16(default[0]) + u16(default[1])

    def patches(items):
        return u8(len(items)) + b"".join(u16(offset) + u8(value) for offset, value in items)

    def intersect(base, items=(), announced=0, answer=152, stream=0):
        return u8(0) + u8(base) + patches(items) + u16(announced) + u16(answer) + u8(stream)

    def fmt(base, items=()):
        return u8(1) + u8(base) + patches(items)

    camera = rng(0, 24, 64, 56, 640, 480, 16, 8, 30, 1)
    rgb = rng(2, 24, 160, 120, 320, 240, 160, 120, 15, 1)
    chip = rng(1, 8, 160, 120, 320, 240, 16, 8, 30, 1)
    width = 116  # biWidth in a video format; 160 + 116 - 64 in a video range
    write("stream_formats", "camera", ranges(camera) + intersect(0) + intersect(0, answer=4) + fmt(0) +
          fmt(0, [(width, 0xB0), (width + 1, 0)]))
    write("stream_formats", "camera_and_rgb", ranges(camera, rgb) + intersect(1) + fmt(1) +
          fmt(1, [(width + 20, 16)]) + intersect(0, [(0, 0x2C), (1, 1)]))
    write("stream_formats", "chip_code", ranges(chip, default=(160, 120)) + intersect(0) + fmt(0))
    write("stream_formats", "client_range_sizes", ranges(camera) + intersect(0, announced=300) +
          intersect(0, announced=64) + intersect(0, answer=151) + intersect(0, stream=1))
    write("stream_formats", "huge_sensor", ranges(rng(2, 255, 1, 1, 0xFFFF, 0xFFFF, 0, 0, 255, 0),
                                                  default=(0xFFFF, 0xFFFF)) + intersect(0) + fmt(0))


# ---- Registry values ----------------------------------------------------------------------------------------

def registry_values():
    write("registry_values", "dword", u8(4) + u16(4) + u32(7))
    write("registry_values", "binary_fits", u8(3) + u16(64) + bytes(range(60)))
    write("registry_values", "binary_too_long", u8(3) + u16(16) + bytes(range(100)))
    write("registry_values", "string_as_number", u8(1) + u16(8) + "ab\0".encode("utf-16-le"))
    write("registry_values", "empty", u8(0) + u16(0))


# ---- PTP datasets -------------------------------------------------------------------------------------------

def ptp_datasets():
    camera_info = bytes([0x01, 0x02, 0x00, 0x05]) + bytes(18)
    storage = u16(1) + bytes(2) + u32(1000) + u32(8 << 20)
    sizes = u16(0) + u16(1) + u16(12) + u16(40) + u16(100) + u16(145)
    for name, r in RECORDS.items():
        write("ptp_datasets", name, camera_info + storage + u32(4 << 20) + u32(300) + r + u32(0x10000123) + sizes)
    write("ptp_datasets", "largest_numbers", bytes([255, 255, 255, 255]) + bytes(18) + u16(0xFFFF) + bytes(2) +
          u32(0xFFFFFFFF) + u32(0xFFFFFFFF) + u32(0xFFFFFFFF) + u32(0xFFFFFFFF) + RECORDS["picture_thumb"] +
          u32(0xFFFFFFFF) + sizes)


# ---- PTP sessions -------------------------------------------------------------------------------------------

OPERATION_INDEX = {"GetDeviceInfo": 0, "OpenSession": 1, "CloseSession": 2, "GetStorageIDs": 3, "GetStorageInfo": 4,
                   "GetNumObjects": 5, "GetObjectHandles": 6, "GetObjectInfo": 7, "GetObject": 8, "GetThumb": 9,
                   "DeleteObject": 10, "GetPartialObject": 20}
HANDLE = 0xFFFFFE00  # the harness puts handle n of the last handle list in its place


def ptp_session():
    def phase(phase_no, op, transaction, total=0, chunk=0, offset=0, params=(), length=None, raw_code=None):
        room = max(chunk, 4 * len(params))
        data = u8(0) + u16(room if length is None else length) + u8(phase_no)
        data += u8(OPERATION_INDEX[op]) if raw_code is None else u8(0x80) + u16(raw_code)
        data += u32(transaction) + u32(total) + u32(chunk) + u32(offset) + u8(len(params))
        return data + b"".join(u32(p) for p in params)

    def transaction(op, t, params=(), chunks=(), response=0):
        n = 4 * len(params)
        out = phase(1, op, t, total=n, chunk=n, params=params)
        offset = 0
        for c in chunks:
            out += phase(2, op, t, chunk=c, offset=offset)
            offset += c
        return out + phase(3, op, t, chunk=response)

    def klass(request, room=0, length=0, direction=0, value=0, buffer=0):
        return u8(1) + u16(buffer) + u8(request) + u32(room) + u32(length) + u32(direction) + u16(value)

    open_session = transaction("OpenSession", 1, params=(1,))
    write("ptp_session", "device_info", u8(0) + transaction("GetDeviceInfo", 1, chunks=(200, 200)))
    write("ptp_session", "objects", u8(0) + open_session +
          transaction("GetStorageIDs", 2, chunks=(64,)) +
          transaction("GetNumObjects", 3, params=(0xFFFFFFFF, 0, 0xFFFFFFFF), response=4) +
          transaction("GetObjectHandles", 4, params=(0xFFFFFFFF, 0, 0xFFFFFFFF), chunks=(400,)) +
          transaction("GetObjectInfo", 5, params=(HANDLE,), chunks=(200,)) +
          transaction("GetObject", 6, params=(HANDLE,), chunks=(4096, 4096, 4096)) +
          transaction("GetThumb", 7, params=(HANDLE + 1,), chunks=(1000, 1000)) +
          transaction("GetPartialObject", 8, params=(HANDLE + 2, 100, 1000), chunks=(600, 600)) +
          transaction("CloseSession", 9))
    write("ptp_session", "clip", u8(0) + open_session +
          transaction("GetObjectHandles", 2, params=(0xFFFFFFFF, 0x300A, 0xFFFFFFFF), chunks=(400,)) +
          transaction("GetObject", 3, params=(HANDLE,), chunks=(65536, 65536)))
    write("ptp_session", "lying_chunks", u8(0) + open_session +
          phase(1, "GetDeviceInfo", 2) + phase(2, "GetDeviceInfo", 2, chunk=5000, length=10) +
          phase(2, "GetDeviceInfo", 2, chunk=0xFFFFFFFF, offset=0xFFFFFF00, length=64) +
          phase(3, "GetDeviceInfo", 2, chunk=0xFFFFFFF0, length=0) +
          phase(1, "GetObjectInfo", 3, total=0xFFFFFFFC, chunk=0xFFFFFFFC, params=(1,), length=4))
    write("ptp_session", "class_requests", u8(0) + open_session + klass(0x67, room=4, buffer=4) +
          klass(0x64, room=6, length=6, buffer=6) + klass(0x65, room=0xFFFFFFFF, length=0xFFFFFFFF, direction=1) +
          klass(0x66))
    write("ptp_session", "no_lock", u8(2) + transaction("GetDeviceInfo", 1, chunks=(100,)))
    write("ptp_session", "imaging_open", u8(1) + open_session + transaction("GetStorageInfo", 2, params=(0x00010001,),
                                                                            chunks=(100,)))


# ---- Video and interrupt packets ----------------------------------------------------------------------------

def video_packets():
    def packet(payload, good=True):
        total = sum(payload) & 0xFFFF
        return u8(0) + section(payload + u16(total if good else total ^ 1))

    def interrupt(payload):
        return u8(1) + section(payload)

    def frame(raw, room):
        return u8(2) + section(raw) + u32(room)

    jpeg = FRAME
    write("video_packets", "isochronous", u8(1) + u16(640) + packet(jpeg[:30]) + packet(jpeg[30:]) +
          packet(jpeg, good=False) + packet(b"") + packet(bytes(636), good=False))
    write("video_packets", "corrupt_allowed", u8(3) + u16(130) + packet(bytes(range(128)), good=False))
    write("video_packets", "bulk_video", u8(0) + u16(0) + u8(0) + section(jpeg) + u8(0) + section(b"\xff"))
    write("video_packets", "interrupts", u8(1) + u16(640) + interrupt(b"\x01\x00\x01") +
          interrupt(b"\x02\x00\x03\x00\x01\x00") + interrupt(b"\x03\x00\x04") + interrupt(b"\x02\x00") +
          interrupt(b""))
    write("video_packets", "frames", u8(1) + u16(640) + frame(jpeg, 4096) + frame(b"\xd9" + jpeg, 4096) +
          frame(jpeg, len(jpeg)) + frame(b"\x00" + jpeg, 4096) + frame(b"\xff\xd8", 3))


# ---- Stream request blocks ----------------------------------------------------------------------------------

def srb_requests():
    def prop(write_, choice, pid, flags, in_size, out_size, value=b""):
        return u8(1 if write_ else 0) + u8(choice) + u32(pid) + u32(flags) + u16(in_size) + u16(out_size) + section(value)

    def intersect(stream, rng, answer):
        return u8(2) + u8(stream) + section(rng) + u16(answer)

    def open_close(stream, fmt):
        return u8(3) + u8(stream) + section(fmt)

    video_guid = bytes.fromhex("76696473000010008000 00aa00389b71".replace(" ", ""))
    head = u32(152) + u32(0) + u32(0) + u32(0) + video_guid + bytes(32)
    fmt = head + bytes(48) + u32(40) + u32(320) + u32(240) + u16(1) + u16(24) + b"MJPG" + u32(153608) + bytes(16)
    write("srb_requests", "properties", prop(False, 0, 0, 1, 40, 40) + prop(True, 0, 0, 2, 40, 40, u32(0) + u32(100)) +
          prop(False, 6, 0, 1, 32, 32) + prop(True, 6, 0x1000, 2, 24, 24, u32(1)) + prop(False, 3, 0, 1, 24, 24) +
          prop(False, 5, 0, 1, 4, 0) + prop(True, 9, 3, 2, 0, 0))
    write("srb_requests", "intersections", intersect(0, head[:64], 4) + intersect(0, head, 152) +
          intersect(1, head, 152) + intersect(0, b"", 0))
    write("srb_requests", "open_close", open_close(0, fmt) + open_close(0, fmt[:100]) + open_close(2, fmt))


def twain_containers():
    def seed(kind, item_type, app_kind, block):
        return u8(kind) + u8(item_type) + u16(app_kind) + u16(len(block)) + block

    TWTY_UINT16, TWTY_FIX32 = 4, 7
    write("twain_containers", "enum_onevalue", seed(0, TWTY_UINT16, 5, u16(TWTY_UINT16) + u32(2)))
    write("twain_containers", "enum_enumeration",
          seed(0, TWTY_UINT16, 4, u16(TWTY_UINT16) + u32(3) + u32(2) + u32(0) + u16(1) + u16(2) + u16(3)))
    write("twain_containers", "enum_short_enumeration", seed(0, TWTY_UINT16, 4, u16(TWTY_UINT16) + u32(300)))
    write("twain_containers", "onevalue_fix32", seed(1, TWTY_FIX32, 5, u16(TWTY_FIX32) + u32(0x8000_0001)))
    write("twain_containers", "range_onevalue", seed(2, TWTY_UINT16, 5, u16(TWTY_UINT16) + u32(37)))
    write("twain_containers", "range_range",
          seed(2, TWTY_UINT16, 6, u16(TWTY_UINT16) + u32(0) + u32(10) + u32(0) + u32(0) + u32(5)))
    write("twain_containers", "array_array", seed(3, TWTY_UINT16, 3, u16(TWTY_UINT16) + u32(0xFFFFFFFF) + u16(1)))


def language_file():
    # The header (languages, keys, width), then (keys + 1) x (languages + 1) cells of width bytes: row 0 names
    # the languages, column 0 names the keys.
    def cells(rows, width):
        return b"".join(c.encode().ljust(width, b"\0")[:width] for row in rows for c in row)
    good = [["", "English", "Deutsch"], ["Title", "Camera", "Kamera"], ["Close", "Close", "Schliessen"]]
    write("language_file", "two_languages", u8(1) + u8(1) + u32(2) + u32(2) + u32(16) + cells(good, 16))
    write("language_file", "cells_without_ends", u8(0) + u8(2) + u32(1) + u32(1) + u32(4) + b"abcdefghijklmnop")
    write("language_file", "counts_past_the_file", u8(0) + u8(0) + u32(1000) + u32(1000) + u32(1000) + b"x" * 64)
    write("language_file", "negative_counts", u8(0) + u8(0) + u32(-1) + u32(2) + u32(8) + b"y" * 64)
    write("language_file", "width_zero", u8(0) + u8(0) + u32(1) + u32(1) + u32(0))
    write("language_file", "product_wraps_32_bits", u8(0) + u8(0) + u32(0xFFFF) + u32(0xFFFF) + u32(0x10001))
    write("language_file", "short_header", u8(0) + u8(0) + u32(1))


# ---- The camera transport family: channels, the lock and transactions -------------------------------------

def camera_transport():
    def block(kind, direction, request, value, count, data=b""):
        data = data.ljust(count, b"\0")[:count]
        return u32(20 + count) + u32(kind) + u32(direction) + u32(count) + bytes([0xFF, request, value >> 8,
                                                                                   value & 0xFF]) + data

    def control_in(request, value, count):
        return block(1, 0, request, value, count)

    def control_out(request, value, data):
        return block(1, 0, request, value, len(data), data)

    def bulk_in(count):
        return block(0, 0, 0, 0, count)

    def transaction(blocks, key=0, task=1, choice=0, extra=0):
        body = b"".join(blocks) + u32(0)
        length = 20 + len(body) + extra
        return u8(6) + u8(choice) + u32(key) + u32(task) + u16(length) + u16(length) + section(body)

    def open_(exclusive=0):
        return u8(0) + u8(exclusive)

    def lock(key=0, parameter=0):
        return u8(2) + u8(0) + u32(key) + u32(parameter)

    def unlock(key=0):
        return u8(3) + u8(0) + u32(key)

    sensor = control_in(0x81, 0x0602, 2)
    write("camera_transport", "read_registers", open_() + transaction([sensor]) + u8(1) + u8(0))
    write("camera_transport", "write_read_back", open_() + lock() +
          transaction([control_out(0x01, 0x1004, b"\x11\x22\x33\x44"), control_in(0x81, 0x1004, 4)]) +
          unlock() + u8(1) + u8(0))
    write("camera_transport", "thread_lock", open_() + lock(7, 1) + transaction([sensor], key=7) +
          transaction([sensor], key=8) + unlock(8) + unlock(7))
    write("camera_transport", "object_part", open_() +
          transaction([control_out(0x03, 0, be32(1)), control_out(0x05, 0x0008, be32(1) + be32(300)),
                       bulk_in(300)]))
    write("camera_transport", "overrun_and_error_packet", open_() +
          transaction([control_out(0x03, 0, be32(1)), control_out(0x05, 0x0008, be32(1) + be32(64)), bulk_in(10)]) +
          transaction([control_out(0x05, 0x0008, be32(0xFFFFFF) + be32(64)), bulk_in(64)]))
    write("camera_transport", "waits_and_is_aborted", open_() + transaction([bulk_in(64), sensor]) +
          u8(5) + u8(0) + u32(1) + u8(4) + u8(0))
    write("camera_transport", "empty_and_zero_bulk", open_() + transaction([]) + transaction([bulk_in(0), sensor]) +
          transaction([control_in(0x7E, 0, 2), sensor]))
    write("camera_transport", "bulk_out", open_() +
          transaction([control_out(0x06, 0, bytes([0, 0, 0, 100, 1, 0, 0, 0, 0, 0])),
                       block(0, 1, 0, 0, 100, bytes(range(100)))]))
    write("camera_transport", "exclusive", open_(1) + open_() + open_(1) + u8(1) + u8(0) + open_(1))
    bad = bytearray(b"".join([sensor]) + u32(0))
    bad[0:4] = u32(20)
    write("camera_transport", "bad_distance", open_() + u8(6) + u8(0) + u32(0) + u32(1) + u16(20 + len(bad)) +
          u16(20 + len(bad)) + section(bytes(bad)))
    wrap = bytearray(bulk_in(0) + u32(0))
    wrap[0:4] = u32(4)
    wrap[12:16] = u32(0xFFFFFFF0)
    write("camera_transport", "wrapping_count", open_() + u8(6) + u8(0) + u32(0) + u32(1) + u16(20 + len(wrap)) +
          u16(20 + len(wrap)) + section(bytes(wrap)))
    write("camera_transport", "foreign_channel", open_() + u8(6) + u8(0x80) + u32(999) + u32(0) + u32(1) + u16(46) +
          u16(46) + section(sensor + u32(0)) + u8(4) + u8(0x80) + u32(999))
    header = bytes([0xFF]) + bytes(19)
    write("camera_transport", "any_requests", u8(7) + u8(0) + u16(20) + u16(20) + section(header) +
          u8(7) + u8(1) + u16(19) + u16(20) + section(header) + u8(7) + u8(7) + u16(24) + u16(24) +
          section(header + u32(0)))


# ---- The debug family ---------------------------------------------------------------------------------------

def debug_interface():
    def request(code, p0=0, p1=0, p2=0, data=b"", in_length=None, out_length=None):
        buffer = bytes([0xFF, 0, 0, 0]) + u32(20 + len(data)) + u32(p0) + u32(p1) + u32(p2) + data
        n = len(buffer)
        return u8(code) + u16(in_length if in_length is not None else n) + \
            u16(out_length if out_length is not None else n) + section(buffer)

    def command(inward, req, value, length, data=b""):
        return request(6, 1 if inward else 0, req | (value << 16), length, data.ljust(length, b"\0"))

    write("debug_interface", "version_and_flags", request(0) + request(1) + request(2) + request(3) + request(4) +
          request(8))
    write("debug_interface", "commands", command(True, 0x84, 0, 22) + command(False, 0x01, 0x2004, 3, b"\x07\x08\x09") +
          command(True, 0x81, 0x2004, 3) + command(True, 0x80, 0, 4) + command(True, 0x7E, 0, 2))
    write("debug_interface", "interface_and_transfers", request(5, 1) + request(7, 0x82, 64, 100, bytes(64)) +
          command(False, 0x03, 0, 4, be32(1)) + command(False, 0x05, 0x0008, 8, be32(1) + be32(64)) +
          request(7, 0x82, 64, 1000, bytes(64)) + request(7, 0x83, 6, 50, bytes(6)) +
          request(7, 0x05, 16, 50, bytes(range(16))) + request(7, 0x02, 4, 50, bytes(4)) + request(5, 0))
    write("debug_interface", "descriptors", request(9, 14, data=bytes(68)) + request(10, 14, data=bytes(12)) +
          request(10, 0, data=bytes(12)) + request(11, 37, data=bytes(68)) + request(9, 24, data=bytes(68)) +
          request(11, 40, data=bytes(68)))
    write("debug_interface", "lengths_that_do_not_fit", command(True, 0x84, 0, 22)[:5] + section(bytes([0xFF]) +
          bytes(15) + u16(100) + bytes(2)) + request(7, 0x82, 0xFFFFFFF0, 100, bytes(4)) +
          request(9, 14, data=bytes(20)) + request(10, 14, data=bytes(4)) + request(0, in_length=19))


def settings_file():
    def seed(name, room, ask, section_name, key, text):
        write("settings_file", name, u16(room) + u8(ask) + section(section_name.encode()) + section(key.encode()) +
              text.encode())
    about = "[About]\r\nManufacturer=Tessaril International Inc.\r\nVersionInfo=V1.0\r\n"
    seed("identity", 34, 7, "About", "Manufacturer", about)
    seed("cut_to_fit", 5, 3, "About", "VersionInfo", about)
    seed("no_file_content", 64, 7, "About", "ProductName", "")
    seed("damaged_lines", 64, 7, "About", "Key", "[About\r\n=value\r\nKey\r\n[]\r\nKey==x\r\n;Key=c\r\n")
    seed("quoted_and_spaced", 64, 3, " About ", " Key ", "[ About ]\r\n  Key  =  \"v\"  \r\n")
    seed("zero_buffer", 0, 3, "About", "Key", "[About]\r\nKey=v\r\n")


TARGETS = {
    "usb_descriptors": usb_descriptors,
    "usb_interface": usb_interface,
    "camera_record": camera_record,
    "clip_files": clip_files,
    "usb_stream": usb_stream,
    "device_control": device_control,
    "stream_formats": stream_formats,
    "registry_values": registry_values,
    "ptp_datasets": ptp_datasets,
    "ptp_session": ptp_session,
    "video_packets": video_packets,
    "srb_requests": srb_requests,
    "twain_containers": twain_containers,
    "language_file": language_file,
    "settings_file": settings_file,
    "camera_transport": camera_transport,
    "debug_interface": debug_interface,
}


def main(argv):
    wanted = argv[1:] or sorted(TARGETS)
    for name in wanted:
        TARGETS[name]()


if __name__ == "__main__":
    main(sys.argv)
