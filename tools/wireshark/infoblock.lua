-- Wireshark dissector for the infoblock protocol carried over UDP on loopback.
--
--   requests/responses  side 4096 (EM) / 5120 (CLIENT)  <->  node n at 4352+n / 4864+n
--   doorbells           node n 6144+n  ->  5888 (EM) / 6400 (CLIENT)
--   peer blocks         node a 6144+a  ->  node b 6144+b
--
-- Load it with `tshark -X lua_script:infoblock.lua` or copy it into a Wireshark
-- plugin folder. A response does not say which request it answers. A node answers
-- its requests in the order they came, so the dissector keeps the outstanding
-- requests of each (side port, node port) pair in order and gives a response to
-- the oldest; requests a node never answered are passed over when a response
-- fits a later one. For a response whose request is not in the capture it
-- guesses from the frame itself.

local ib = Proto("infoblock", "Infoblock protocol")

-- Bit operations: bit32 on Lua 5.2, native operators on 5.3 and later.
local band, bxor, rshift
if bit32 then
    band, bxor, rshift = bit32.band, bit32.bxor, bit32.rshift
else
    band, bxor, rshift = load("return function(a, b) return a & b end, " ..
                              "function(a, b) return a ~ b end, " ..
                              "function(a, n) return a >> n end")()
end

local PORT_EM, PORT_CLIENT = 4096, 5120
local BASE_EM, BASE_CLIENT = 4352, 4864     -- node n listens at base + n
local DOORBELL_EM, DOORBELL_CLIENT = 5888, 6400
local BASE_NODE_DB = 6144                   -- node n's doorbell / peer-block port
local FRAME_MAX = 69
local RAW_BITMAP = 32

local opcodes = {
    [1] = "READ", [2] = "WRITE", [3] = "DIRTY", [4] = "STARTINIT", [5] = "STOPINIT",
    [6] = "FRUREAD", [7] = "UNINIT", [8] = "OWNER", [9] = "OCCUPIED",
}
local statuses = {
    [0] = "OK", [1] = "TIMEOUT", [2] = "INVALID ARGS", [3] = "PERMISSION ERROR",
    [4] = "STORAGE ERROR", [5] = "FW UPDATE IN PROGRESS", [6] = "FW/HW FAILURE",
    [7] = "INTEROPERABILITY ERROR", [8] = "CHECKSUM ERROR", [9] = "STATE ERROR",
    [10] = "UNIMPLEMENTED",
}
local states = {
    [0] = "UNINITIALIZED", [1] = "INITIALIZING", [2] = "ERROR", [128] = "INITIALIZED",
}
local sides = { [1] = "EM", [2] = "CLIENT" }
local kinds = {
    [1] = "Request", [2] = "Response", [3] = "Doorbell", [4] = "Peer block",
    [5] = "Stray datagram",
}
local crc_states = { [0] = "Bad", [1] = "Good" }

-- Blocks with a fixed role on a node.
local block_roles = {
    [0] = "state record", [1] = "GPOS of side 1", [2] = "GPOS of side 2",
    [3] = "enclosure part number", [4] = "enclosure serial number", [9] = "slot id",
    [17] = "reset requests", [32] = "lane", [33] = "one-shot block of side 2",
    [35] = "domain id", [36] = "one-shot flag for side 1", [48] = "peer node id",
    [253] = "GPIS", [254] = "peer block", [255] = "self block",
}

local function name_of(tbl, v, unknown) return tbl[v] or unknown or "UNKNOWN" end

local f = ib.fields
f.kind = ProtoField.uint8("infoblock.kind", "Datagram", base.DEC, kinds)
f.side = ProtoField.uint8("infoblock.side", "Side", base.DEC, sides)
f.node = ProtoField.uint8("infoblock.node", "Node id", base.HEX)
f.from_node = ProtoField.uint8("infoblock.from_node", "From node", base.HEX)
f.opcode = ProtoField.uint8("infoblock.opcode", "Opcode", base.DEC, opcodes)
f.block = ProtoField.uint8("infoblock.block", "Block", base.DEC)
f.reqlen = ProtoField.uint8("infoblock.reqlen", "Requested length", base.DEC)
f.length = ProtoField.uint8("infoblock.length", "Length", base.DEC)
f.data = ProtoField.bytes("infoblock.data", "Data")
f.fru_offset = ProtoField.uint24("infoblock.fru_offset", "FRU offset", base.HEX)
f.stopinit = ProtoField.uint8("infoblock.stopinit_arg", "Argument (not read)", base.HEX)
f.protect = ProtoField.bytes("infoblock.protect", "Protect pairs")
f.pair_count = ProtoField.uint8("infoblock.pair.count", "Count", base.DEC)
f.pair_value = ProtoField.uint8("infoblock.pair.value", "Value", base.HEX)
f.protect_blocks = ProtoField.string("infoblock.protect.blocks", "Protected blocks")
f.status = ProtoField.uint8("infoblock.status", "Status", base.DEC, statuses)
f.bitmap = ProtoField.bytes("infoblock.bitmap", "Bitmap")
f.bitmap_form = ProtoField.string("infoblock.bitmap.form", "Bitmap encoding")
f.bitmap_blocks = ProtoField.string("infoblock.bitmap.blocks", "Blocks")
f.padding = ProtoField.bytes("infoblock.padding", "Padding")
f.crc = ProtoField.uint16("infoblock.crc", "CRC-16/KERMIT", base.HEX)
f.crc_calc = ProtoField.uint16("infoblock.crc.computed", "Computed CRC", base.HEX)
f.crc_status = ProtoField.uint8("infoblock.crc.status", "CRC status", base.DEC, crc_states)
f.request_in = ProtoField.framenum("infoblock.request_in", "Request in frame")
f.extra = ProtoField.bytes("infoblock.extra", "Bytes past the frame")
f.doorbell = ProtoField.uint8("infoblock.doorbell", "Doorbell byte", base.HEX)
f.doorbell_dirty = ProtoField.bool("infoblock.doorbell.pending", "Blocks pending", 8, nil, 0x01)

-- Self/peer block, 1 to 7 bytes.
f.pb_byte0 = ProtoField.uint8("infoblock.pb.flags", "Flags", base.HEX)
f.pb_rst = ProtoField.bool("infoblock.pb.reset", "Board reset request", 8, nil, 0x01)
f.pb_cpurst = ProtoField.bool("infoblock.pb.cpu_reset", "CPU reset request", 8, nil, 0x02)
f.pb_valid = ProtoField.bool("infoblock.pb.valid", "Status valid", 8, nil, 0x04)
f.pb_user = ProtoField.uint8("infoblock.pb.side_bits", "Side bits", base.HEX, nil, 0x78)
f.pb_mark = ProtoField.bool("infoblock.pb.mark", "Peer-block mark", 8, nil, 0x80)
f.pb_side_data = ProtoField.bytes("infoblock.pb.side_data", "Side data")
f.pb_status = ProtoField.uint8("infoblock.pb.status", "Board status", base.HEX)
f.pb_power = ProtoField.bool("infoblock.pb.power", "Board power on", 8, nil, 0x01)
f.pb_uid = ProtoField.uint8("infoblock.pb.uid", "UID LED mode", base.DEC, nil, 0x06)
f.pb_health = ProtoField.uint8("infoblock.pb.health", "Board health", base.DEC, nil, 0x18)
f.pb_nomate = ProtoField.bool("infoblock.pb.no_mate", "No mate present", 8, nil, 0x20)
f.pb_efuse = ProtoField.bool("infoblock.pb.efuse_pgood", "Efuse power good", 8, nil, 0x40)
f.pb_pending = ProtoField.bool("infoblock.pb.reset_pending", "Reset pending", 8, nil, 0x80)
f.pb_heartbeat = ProtoField.uint8("infoblock.pb.heartbeat", "Heartbeat", base.DEC)

-- Block 0, the node's state record.
f.st_version = ProtoField.string("infoblock.state.version", "Handler version")
f.st_canmic = ProtoField.uint8("infoblock.state.canmic", "CANMIC state", base.DEC, states)
f.st_em = ProtoField.uint8("infoblock.state.em", "EM state", base.DEC, states)
f.st_client = ProtoField.uint8("infoblock.state.client", "CLIENT state", base.DEC, states)
f.er_canmic = ProtoField.uint8("infoblock.error.canmic", "CANMIC error", base.DEC, statuses)
f.er_em = ProtoField.uint8("infoblock.error.em", "EM error", base.DEC, statuses)
f.er_client = ProtoField.uint8("infoblock.error.client", "CLIENT error", base.DEC, statuses)
f.ts_canmic = ProtoField.uint32("infoblock.ts.canmic", "CANMIC time stamp (ms)", base.DEC)
f.ts_em = ProtoField.uint32("infoblock.ts.em", "EM time stamp (ms)", base.DEC)
f.ts_client = ProtoField.uint32("infoblock.ts.client", "CLIENT time stamp (ms)", base.DEC)
f.ts_peer = ProtoField.uint32("infoblock.ts.peer", "Peer time stamp (ms)", base.DEC)
f.st_peer = ProtoField.uint8("infoblock.state.peer", "Peer state", base.DEC, states)
f.peer = ProtoField.uint8("infoblock.peer", "Peer node", base.HEX)
f.reserved = ProtoField.bytes("infoblock.reserved", "Reserved")

local e = {
    crc_bad = ProtoExpert.new("infoblock.crc.bad", "Bad CRC-16/KERMIT",
                              expert.group.CHECKSUM, expert.severity.ERROR),
    short = ProtoExpert.new("infoblock.short", "Frame shorter than 3 bytes",
                            expert.group.MALFORMED, expert.severity.ERROR),
    long = ProtoExpert.new("infoblock.long", "Request longer than 69 bytes; the node reads 69",
                           expert.group.MALFORMED, expert.severity.WARN),
    opcode = ProtoExpert.new("infoblock.opcode.undefined", "Undefined opcode",
                             expert.group.PROTOCOL, expert.severity.WARN),
    badlen = ProtoExpert.new("infoblock.length.bad", "Length field does not match the frame",
                             expert.group.MALFORMED, expert.severity.WARN),
    padding = ProtoExpert.new("infoblock.padding.bad", "Padding is not all 255",
                              expert.group.MALFORMED, expert.severity.WARN),
    guess = ProtoExpert.new("infoblock.response.unmatched",
                            "Request not in the capture; response form guessed",
                            expert.group.SEQUENCE, expert.severity.NOTE),
    unmarked = ProtoExpert.new("infoblock.pb.unmarked", "Peer block without its mark; ignored",
                               expert.group.PROTOCOL, expert.severity.WARN),
    stray = ProtoExpert.new("infoblock.stray", "Not from a node's port; the receiver drops it",
                            expert.group.PROTOCOL, expert.severity.NOTE),
    status = ProtoExpert.new("infoblock.status.refused", "Request refused",
                             expert.group.RESPONSE_CODE, expert.severity.NOTE),
}
ib.experts = { e.crc_bad, e.short, e.long, e.opcode, e.badlen, e.padding, e.guess,
               e.unmarked, e.stray, e.status }

-- CRC-16/KERMIT: reflected 0x1021 (0x8408), initial 0, no final xor.
local crc_table = {}
for i = 0, 255 do
    local c = i
    for _ = 1, 8 do
        if band(c, 1) ~= 0 then c = bxor(rshift(c, 1), 0x8408) else c = rshift(c, 1) end
    end
    crc_table[i] = c
end
local function crc16(tvb, len)
    local c = 0
    for i = 0, len - 1 do
        c = bxor(rshift(c, 8), crc_table[band(bxor(c, tvb(i, 1):uint()), 0xff)])
    end
    return c
end
local function crc_ok(tvb, len)
    return len >= 3 and len <= tvb:len() and crc16(tvb, len - 2) == tvb(len - 2, 2):le_uint()
end

-- Adds the CRC of the frame's first `len` bytes; returns whether it is right.
local function add_crc(tree, tvb, len)
    local calc = crc16(tvb, len - 2)
    local sent = tvb(len - 2, 2):le_uint()
    local item = tree:add_le(f.crc, tvb(len - 2, 2))
    local good = calc == sent
    tree:add(f.crc_calc, calc):set_generated()
    tree:add(f.crc_status, good and 1 or 0):set_generated()
    if not good then
        item:add_proto_expert_info(e.crc_bad,
            string.format("Bad CRC-16/KERMIT: 0x%04x sent, 0x%04x computed", sent, calc))
    end
    return good
end

-- "0 3 7-9": set bits of a 256-bit bitmap, runs shortened.
local function block_list(bytes)
    local out, run_start, prev = {}, nil, nil
    local function flush()
        if run_start then
            out[#out + 1] = (prev > run_start) and (run_start .. "-" .. prev) or tostring(run_start)
        end
    end
    for b = 0, #bytes * 8 - 1 do
        local byte = bytes[math.floor(b / 8) + 1] or 0
        if band(byte, 2 ^ (b % 8)) ~= 0 then
            if prev and b == prev + 1 then prev = b else flush(); run_start, prev = b, b end
        end
    end
    flush()
    if #out == 0 then return "none" end
    return table.concat(out, " ")
end

-- Decodes (count, value) pairs at tvb(off, len) into a subtree; returns the bitmap.
local function add_pairs(tree, tvb, off, len, field, label)
    local bytes = {}
    for i = 1, RAW_BITMAP do bytes[i] = 0 end
    local sub = tree:add(field, tvb(off, len))
    sub:set_text(string.format("%s: %d pair(s)", label, math.floor(len / 2)))
    local pos = 1
    for i = 0, len - 2, 2 do
        local count, value = tvb(off + i, 1):uint(), tvb(off + i + 1, 1):uint()
        local p = sub:add(tvb(off + i, 2),
                          string.format("Pair: %d x 0x%02x", count, value))
        p:add(f.pair_count, tvb(off + i, 1))
        p:add(f.pair_value, tvb(off + i + 1, 1))
        for _ = 1, count do
            if pos <= RAW_BITMAP then bytes[pos] = value end
            pos = pos + 1
        end
    end
    if len % 2 == 1 then
        sub:add(tvb(off + len - 1, 1), "Odd trailing byte (ignored)")
    end
    return bytes, sub
end

local function add_state_record(tree, tvb, off, n)
    local st = tree:add(ib, tvb(off, n), "State record (block 0)")
    local function have(o, size) return o + size <= n end
    if have(0, 2) then
        st:add(f.st_version, tvb(off, 2), string.format("%d.%d", tvb(off, 1):uint(),
                                                         tvb(off + 1, 1):uint()))
    end
    local sfields = { f.st_canmic, f.st_em, f.st_client }
    local efields = { f.er_canmic, f.er_em, f.er_client }
    local tfields = { f.ts_canmic, f.ts_em, f.ts_client }
    for i = 0, 2 do
        if have(2 + i, 1) then
            local v = tvb(off + 2 + i, 1):uint()
            local it = st:add(sfields[i + 1], tvb(off + 2 + i, 1))
            if not states[v] then it:append_text(" UNKNOWN") end
        end
    end
    for i = 0, 2 do
        if have(5 + i, 1) then st:add(efields[i + 1], tvb(off + 5 + i, 1)) end
    end
    for i = 0, 2 do
        if have(8 + 4 * i, 4) then st:add_le(tfields[i + 1], tvb(off + 8 + 4 * i, 4)) end
    end
    if have(20, 4) then st:add_le(f.ts_peer, tvb(off + 20, 4)) end
    if have(24, 1) then st:add(f.st_peer, tvb(off + 24, 1)) end
    if have(25, 1) then
        local it = st:add(f.peer, tvb(off + 25, 1))
        if tvb(off + 25, 1):uint() == 0 then it:append_text(" (none)") end
    end
    if have(26, 2) then st:add(f.reserved, tvb(off + 26, 2)) end
    if n < 28 then st:append_text(string.format(" (%d of 28 bytes)", n)) end
    if n >= 5 then
        return string.format(" [CANMIC %s, EM %s, CLIENT %s]",
            name_of(states, tvb(off + 2, 1):uint()), name_of(states, tvb(off + 3, 1):uint()),
            name_of(states, tvb(off + 4, 1):uint()))
    end
    return ""
end

-- Self block (block 255) or peer block (block 254, or a peer-block datagram).
local function add_peer_block(tree, tvb, off, n, label)
    local pb = tree:add(ib, tvb(off, n), label)
    if n >= 1 then
        local b0 = pb:add(f.pb_byte0, tvb(off, 1))
        b0:add(f.pb_rst, tvb(off, 1))
        b0:add(f.pb_cpurst, tvb(off, 1))
        b0:add(f.pb_valid, tvb(off, 1))
        b0:add(f.pb_user, tvb(off, 1))
        b0:add(f.pb_mark, tvb(off, 1))
    end
    if n >= 2 then pb:add(f.pb_side_data, tvb(off + 1, math.min(4, n - 1))) end
    if n >= 6 then
        local s = pb:add(f.pb_status, tvb(off + 5, 1))
        s:add(f.pb_power, tvb(off + 5, 1))
        s:add(f.pb_uid, tvb(off + 5, 1))
        s:add(f.pb_health, tvb(off + 5, 1))
        s:add(f.pb_nomate, tvb(off + 5, 1))
        s:add(f.pb_efuse, tvb(off + 5, 1))
        s:add(f.pb_pending, tvb(off + 5, 1))
    end
    if n >= 7 then pb:add(f.pb_heartbeat, tvb(off + 6, 1)) end
    return pb
end

-- Extra decoding of block contents with a known layout.
local function add_block_content(tree, tvb, off, n, block)
    if n == 0 then return "" end
    if block == 0 then return add_state_record(tree, tvb, off, n) end
    if block == 254 or block == 255 then
        add_peer_block(tree, tvb, off, math.min(n, 7), block == 254 and "Peer block" or "Self block")
    elseif block == 48 then
        tree:add(f.peer, tvb(off, 1)):set_text(
            string.format("Peer node: 0x%02x", tvb(off, 1):uint()))
        return string.format(" [peer node 0x%02x]", tvb(off, 1):uint())
    end
    return ""
end

local function add_block(tree, tvb, off)
    local b = tvb(off, 1):uint()
    local it = tree:add(f.block, tvb(off, 1))
    if block_roles[b] then it:append_text(" (" .. block_roles[b] .. ")") end
    return b
end

-- Per capture: the outstanding requests of each (node port, side port) pair,
-- oldest first, and what every response frame was matched with on its first
-- dissection.
local pending, matched = {}, {}
local PENDING_MAX = 16 -- a node that stopped answering leaves no longer a queue
function ib.init()
    pending, matched = {}, {}
end

local function queue_request(key, record)
    local q = pending[key]
    if not q then q = {}; pending[key] = q end
    q[#q + 1] = record
    if #q > PENDING_MAX then table.remove(q, 1) end
end

local function side_of(src, base)
    if src < base then return 1 end
    if src > base + 255 then return 2 end
    return nil -- another node of the same range
end

local function dissect_request(tvb, pinfo, tree, node, side, src_port, dst_port)
    local len = tvb:len()
    tree:add(f.kind, 1):set_generated()
    if side then tree:add(f.side, side):set_generated()
    else tree:add(f.from_node, src_port - (dst_port - node)):set_generated() end
    tree:add(f.node, node):set_generated()
    local who = side and name_of(sides, side) or string.format("node 0x%02x", src_port % 256)
    local info = string.format("%s -> node 0x%02x", who, node)

    if len == 0 then
        tree:add_proto_expert_info(e.short, "Empty request: no opcode")
        pinfo.cols.info = info .. " empty request"
        return
    end
    local flen = math.min(len, FRAME_MAX)
    if len > FRAME_MAX then
        tree:add(f.extra, tvb(FRAME_MAX, len - FRAME_MAX)):add_proto_expert_info(e.long)
    end
    local op = tvb(0, 1):uint()
    local opi = tree:add(f.opcode, tvb(0, 1))
    local record = { opcode = op, frame = pinfo.number }
    info = info .. " " .. (opcodes[op] or string.format("opcode %d", op))
    if not opcodes[op] then opi:add_proto_expert_info(e.opcode) end

    if flen < 3 then
        tree:add_proto_expert_info(e.short)
        pinfo.cols.info = info .. " [too short]"
        if not pinfo.visited then queue_request(dst_port .. ":" .. src_port, record) end
        return
    end
    local body = flen - 2 -- bytes before the CRC
    if op == 1 or op == 6 then
        local o = 1
        if op == 1 and body >= 2 then
            record.block = add_block(tree, tvb, 1)
            info = info .. " block " .. record.block
            o = 2
        elseif op == 6 and body >= 4 then
            tree:add_le(f.fru_offset, tvb(1, 3))
            info = info .. string.format(" offset 0x%06x", tvb(1, 3):le_uint())
            o = 4
        end
        if body > o then
            record.reqlen = tvb(o, 1):uint()
            local it = tree:add(f.reqlen, tvb(o, 1))
            info = info .. " len " .. record.reqlen
            if record.reqlen > 64 then it:append_text(" (over 64)") end
        end
        if body ~= o + 1 then tree:add_proto_expert_info(e.badlen) end
    elseif op == 2 then
        if body >= 2 then
            record.block = add_block(tree, tvb, 1)
            info = info .. " block " .. record.block
        end
        if body >= 3 then
            local n = tvb(2, 1):uint()
            local it = tree:add(f.length, tvb(2, 1))
            local have = body - 3
            if have > 0 then
                tree:add(f.data, tvb(3, have))
                info = info .. add_block_content(tree, tvb, 3, math.min(n, have), record.block)
            end
            info = info .. " len " .. n
            if n ~= have then it:add_proto_expert_info(e.badlen,
                string.format("Length %d, %d data bytes in the frame", n, have)) end
        end
    elseif op == 4 then
        local n = body - 1
        if n > 0 then
            local bytes, sub = add_pairs(tree, tvb, 1, n, f.protect, "Protect pairs")
            local list = block_list(bytes)
            sub:add(f.protect_blocks, list):set_generated()
            info = info .. " protect " .. list
        else
            tree:add(tvb(1, 0), "Protect pairs: none (no block protected)")
            info = info .. " protect none"
        end
    elseif op == 5 then
        if body >= 2 then tree:add(f.stopinit, tvb(1, 1)) end
        if body ~= 2 then tree:add_proto_expert_info(e.badlen) end
    elseif opcodes[op] then
        if body ~= 1 then tree:add_proto_expert_info(e.badlen) end
    end
    if not add_crc(tree, tvb, flen) then info = info .. " [BAD CRC]" end
    pinfo.cols.info = info
    if not pinfo.visited then queue_request(dst_port .. ":" .. src_port, record) end
end

-- Works out where the frame of a response ends, given the request it answers
-- (or nil). Returns frame length, response form and whether that was a guess.
local BITMAP_OPS = { [3] = true, [8] = true, [9] = true }
local function response_shape(tvb, req)
    local len = tvb:len()
    local op = req and req.opcode
    local function read_len()
        if len >= 2 then
            local n = tvb(1, 1):uint()
            if n <= 64 and 4 + n <= len then return 4 + n end
        end
        return math.min(len, 4)
    end
    local function bitmap_len()
        if len >= 35 and crc_ok(tvb, 35) then return 35, "raw" end
        for k = 3, math.min(len, FRAME_MAX), 2 do
            if crc_ok(tvb, k) then
                local rest_ff = true
                for i = k, len - 1 do
                    if tvb(i, 1):uint() ~= 0xff then rest_ff = false; break end
                end
                if rest_ff then return k, "pairs" end
            end
        end
        if len >= 35 then return 35, "raw" end
        return len, "pairs"
    end
    if op == 1 or op == 6 then return read_len(), "read", false end
    if op and BITMAP_OPS[op] then local k, form = bitmap_len(); return k, form, false end
    if op then return math.min(len, 3), "plain", false end
    -- No request seen: try the forms in turn.
    local k = read_len()
    if crc_ok(tvb, k) and k ~= 3 then return k, "read", true end
    if len >= 35 and crc_ok(tvb, 35) then return 35, "raw", true end
    if crc_ok(tvb, 3) then return 3, "plain", true end
    return math.min(len, FRAME_MAX), "unknown", true
end

-- Whether the response is well formed as the answer to `req`: its CRC is good
-- where that request's answer ends, and only 255 follows.
local function answers(tvb, req)
    local flen = response_shape(tvb, req)
    if not crc_ok(tvb, flen) then return false end
    for i = flen, tvb:len() - 1 do
        if tvb(i, 1):uint() ~= 0xff then return false end
    end
    return true
end

-- Takes the request a response answers out of the queue `q`: the oldest one it
-- fits, the ones before it being requests the node never answered; when it fits
-- none (a corrupted answer), the oldest.
local function take_request(tvb, q)
    if not q or #q == 0 then return nil end
    local pick = 1
    for i = 1, #q do
        if answers(tvb, q[i]) then pick = i; break end
    end
    local req = q[pick]
    for _ = 1, pick do table.remove(q, 1) end
    return req
end

local function dissect_response(tvb, pinfo, tree, node, side, src_port, dst_port)
    local len = tvb:len()
    tree:add(f.kind, 2):set_generated()
    if side then tree:add(f.side, side):set_generated() end
    tree:add(f.node, node):set_generated()
    local info = string.format("node 0x%02x -> %s", node,
                               side and name_of(sides, side) or ("port " .. dst_port))
    if not pinfo.visited then
        matched[pinfo.number] = take_request(tvb, pending[src_port .. ":" .. dst_port]) or false
    end
    local req = matched[pinfo.number] or nil
    if req then tree:add(f.request_in, req.frame):set_generated() end
    if len < 3 then
        tree:add_proto_expert_info(e.short)
        pinfo.cols.info = info .. " [too short]"
        return
    end
    local flen, form, guessed = response_shape(tvb, req)
    local status = tvb(0, 1):uint()
    local si = tree:add(f.status, tvb(0, 1))
    if status ~= 0 then si:add_proto_expert_info(e.status) end
    if guessed then tree:add_proto_expert_info(e.guess) end
    local opname = req and opcodes[req.opcode]
    info = info .. " " .. name_of(statuses, status) .. (opname and (" (" .. opname .. ")") or "")

    if form == "read" and flen >= 4 then
        local n = tvb(1, 1):uint()
        local it = tree:add(f.length, tvb(1, 1))
        local have = flen - 4
        if have > 0 then
            tree:add(f.data, tvb(2, have))
            if req and req.opcode == 1 and req.block then
                info = info .. add_block_content(tree, tvb, 2, have, req.block)
            end
        end
        if n ~= have then it:add_proto_expert_info(e.badlen) end
        if req and req.reqlen and n > req.reqlen then
            it:add_proto_expert_info(e.badlen, "More bytes than requested")
        end
        info = info .. " len " .. n
    elseif form == "raw" or form == "pairs" then
        local n = flen - 3
        local bytes
        if form == "raw" then
            bytes = {}
            for i = 1, n do bytes[i] = tvb(i, 1):uint() end
            local it = tree:add(f.bitmap, tvb(1, n))
            it:add(f.bitmap_form, "raw, 32 bytes"):set_generated()
            it:add(f.bitmap_blocks, block_list(bytes)):set_generated()
        else
            local sub
            if n > 0 then
                bytes, sub = add_pairs(tree, tvb, 1, n, f.bitmap, "Bitmap (run-length pairs)")
            else
                bytes = {}
                sub = tree:add(f.bitmap, tvb(1, 0))
                sub:set_text("Bitmap (run-length pairs): empty")
            end
            sub:add(f.bitmap_form, "run-length pairs"):set_generated()
            sub:add(f.bitmap_blocks, block_list(bytes)):set_generated()
        end
        info = info .. " blocks " .. block_list(bytes)
    end
    if not add_crc(tree, tvb, flen) then info = info .. " [BAD CRC]" end
    if flen < len then
        local pad = tree:add(f.padding, tvb(flen, len - flen))
        pad:append_text(string.format(" (%d bytes)", len - flen))
        for i = flen, len - 1 do
            if tvb(i, 1):uint() ~= 0xff then pad:add_proto_expert_info(e.padding); break end
        end
    end
    pinfo.cols.info = info
end

local function dissect_doorbell(tvb, pinfo, tree, node, side)
    tree:add(f.kind, 3):set_generated()
    tree:add(f.side, side):set_generated()
    tree:add(f.node, node):set_generated()
    local info = string.format("Doorbell node 0x%02x -> %s", node, name_of(sides, side))
    if tvb:len() >= 1 then
        local it = tree:add(f.doorbell, tvb(0, 1))
        it:add(f.doorbell_dirty, tvb(0, 1))
        info = info .. string.format(" 0x%02x", tvb(0, 1):uint())
        if tvb:len() > 1 then tree:add(f.extra, tvb(1, tvb:len() - 1)) end
    else
        tree:add_proto_expert_info(e.short, "Empty doorbell")
    end
    pinfo.cols.info = info
end

local function dissect_peer_block(tvb, pinfo, tree, from, to, from_side)
    tree:add(f.kind, 4):set_generated()
    if from_side then tree:add(f.side, from_side):set_generated()
    else tree:add(f.from_node, from):set_generated() end
    tree:add(f.node, to):set_generated()
    local n = tvb:len()
    local who = from_side and name_of(sides, from_side) or string.format("node 0x%02x", from)
    local info = string.format("Peer block %s -> node 0x%02x", who, to)
    if n == 0 then
        tree:add_proto_expert_info(e.short, "Empty peer block")
    else
        local pb = add_peer_block(tree, tvb, 0, math.min(n, 7), "Peer block")
        if band(tvb(0, 1):uint(), 0x80) == 0 then pb:add_proto_expert_info(e.unmarked) end
        if n > 7 then tree:add(f.extra, tvb(7, n - 7)) end
        if n >= 7 then info = info .. string.format(" heartbeat %d", tvb(6, 1):uint()) end
    end
    if from_side then tree:add_proto_expert_info(e.stray) end
    pinfo.cols.info = info
end

local function in_range(p, base) return p >= base and p <= base + 255 end

-- Which kind of datagram this is, from its ports alone; nil for none of ours.
local function classify(src, dst)
    for _, base in ipairs({ BASE_EM, BASE_CLIENT }) do
        local to_node, from_node = in_range(dst, base), in_range(src, base)
        if to_node and not from_node then return "request", base end
        if from_node and not to_node then return "response", base end
        if to_node and from_node then return "node_request", base end
    end
    if dst == DOORBELL_EM or dst == DOORBELL_CLIENT then
        return in_range(src, BASE_NODE_DB) and "doorbell" or "stray_doorbell"
    end
    if in_range(dst, BASE_NODE_DB) then return "peer_block" end
    return nil
end

function ib.dissector(tvb, pinfo, root)
    local src, dst = pinfo.src_port, pinfo.dst_port
    local kind, base = classify(src, dst)
    if not kind then return 0 end
    pinfo.cols.protocol = "INFOBLOCK"
    local tree = root:add(ib, tvb(), "Infoblock")

    if kind == "request" then
        dissect_request(tvb, pinfo, tree, dst - base, side_of(src, base), src, dst)
    elseif kind == "node_request" then
        dissect_request(tvb, pinfo, tree, dst - base, nil, src, dst)
    elseif kind == "response" then
        dissect_response(tvb, pinfo, tree, src - base, side_of(dst, base), src, dst)
    elseif kind == "doorbell" then
        dissect_doorbell(tvb, pinfo, tree, src - BASE_NODE_DB, dst == DOORBELL_EM and 1 or 2)
    elseif kind == "stray_doorbell" then
        local side = dst == DOORBELL_EM and 1 or 2
        tree:add(f.kind, 5):set_generated()
        tree:add(f.side, side):set_generated()
        tree:add_proto_expert_info(e.stray)
        pinfo.cols.info = string.format("Stray datagram to the %s doorbell from port %d",
                                        name_of(sides, side), src)
    else
        local from_side = nil
        if not in_range(src, BASE_NODE_DB) then from_side = side_of(src, BASE_NODE_DB) end
        dissect_peer_block(tvb, pinfo, tree, src - BASE_NODE_DB, dst - BASE_NODE_DB, from_side)
    end
    return tvb:len()
end

local udp = DissectorTable.get("udp.port")
for _, range in ipairs({ "4096", "5120", "4352-4607", "4864-5119", "5888", "6400",
                         "6144-6399" }) do
    udp:add(range, ib)
end
