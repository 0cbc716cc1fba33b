ardour {
	["type"]    = "dsp",
	name        = "QARN Cycle Probe",
	category    = "Utility",
	license     = "MIT",
	author      = "QARN",
	description = [[Passes its audio through unchanged and notes when each cycle reaches it]]
}

-- The benchmark's timing point in Ardour's process thread. Each call writes
-- the monotonic clock (microseconds, modulo 2^30 so that it fits the shared
-- integers) into a ring in the plug-in's shared memory: word 0 counts the
-- calls, words 1 to capacity hold the times. ardour-benchmark.lua reads the
-- ring from the session's own Lua thread.

local capacity = 65536
local ring

function dsp_ioconfig ()
	return { { audio_in = -1, audio_out = -1 } }
end

function dsp_init (rate)
	self:shmem ():allocate (1 + capacity)
	self:shmem ():clear ()
	self:shmem ():atomic_set_int (0, 0)
	ring = self:shmem ():to_int (1):array ()
end

function dsp_configure (ins, outs)
	n_out = outs
end

function dsp_runmap (bufs, in_map, out_map, n_samples, offset)
	local now = ARDOUR.LuaAPI.monotonic_time ()
	ARDOUR.DSP.process_map (bufs, n_out, in_map, out_map, n_samples, offset)
	local shmem = self:shmem ()
	local count = shmem:atomic_get_int (0)
	ring[count % capacity + 1] = now % 1073741824
	shmem:atomic_set_int (0, count + 1)
end
