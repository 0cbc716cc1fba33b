-- Drives one headless Ardour session for ArdourBenchmark, run by ardour7-lua
-- with the dummy audio backend. Results are printed as lines that start with
-- "harness: ".
--
--   create <folder> <name> <plug-in> <count>
--       a new session with one stereo track "Bench" holding, in this order,
--       a cycle probe, <count> inserts of the VST2 plug-in <plug-in> (its
--       name or VST unique ID) and a second probe; a third probe is the first
--       processor of the master bus. Saved.
--   play <folder> <name> <block> <warm-up seconds> <seconds> <times file>
--       opens the session with the dummy backend at <block> samples per
--       cycle (timing the opening), rolls the transport, lets it play for the
--       warm-up, then for <seconds> more, and writes the times at which the
--       three probes saw each of those cycles to <times file> (a line each:
--       "start", "inserts-done", "master", then the times in microseconds
--       modulo 2^30). Prints the inserts' own timing statistics as Ardour
--       keeps them.
--
-- Exit status 0 only when every step worked.

local probeName = "QARN Cycle Probe"
local capacity = 65536

io.stdout:setvbuf ("line")

local function say (...)
  print ("harness: " .. table.concat ({ ... }, " "))
end

local function fail (message)
  say ("failed", message)
  error (message)
end

local function insertAt (route, processor, index)
  if processor:isnil () then fail ("processor not made") end
  if route:add_processor_by_index (processor, index, nil, true) ~= 0 then fail ("processor not inserted") end
end

local function pluginCount (route)
  local i = 0
  while not route:nth_plugin (i):isnil () do i = i + 1 end
  return i
end

local function probeMemory (processor)
  local insert = processor:to_insert ()
  if insert:isnil () then fail ("probe missing") end
  local proc = insert:plugin (0):to_luaproc ()
  if proc:isnil () then fail ("probe is not the Lua probe") end
  return proc:shmem ()
end

local command = arg[1]
local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
if backend:isnil () then fail ("no dummy backend") end

local function create ()
  local folder, name, plugin, count = arg[2], arg[3], arg[4], tonumber (arg[5])
  backend:set_buffer_size (256)
  local session = create_session (folder, name, 48000)
  if session == nil then fail ("session not created") end

  local tracks = session:new_audio_track (2, 2, nil, 1, "Bench", ARDOUR.PresentationInfo.max_order,
                                          ARDOUR.TrackMode.Normal, true)
  if tracks:size () ~= 1 then fail ("track not created") end
  local route = tracks:front ()

  insertAt (route, ARDOUR.LuaAPI.new_luaproc (session, probeName), 0)
  for i = 1, count do
    insertAt (route, ARDOUR.LuaAPI.new_plugin (session, plugin, ARDOUR.PluginType.LXVST, ""), i)
  end
  insertAt (route, ARDOUR.LuaAPI.new_luaproc (session, probeName), count + 1)
  insertAt (session:master_out (), ARDOUR.LuaAPI.new_luaproc (session, probeName), 0)

  if pluginCount (route) ~= count + 2 then fail ("the track holds " .. pluginCount (route) .. " plug-ins") end
  local instances = route:nth_plugin (1):to_insert ():get_count ()
  say ("inserts", count, "instances-per-insert", instances, "name", route:nth_plugin (1):to_insert ():plugin (0):name ())

  if session:save_state ("", false, false, false, false, false) ~= 0 then fail ("save") end
  say ("saved")
  close_session ()
end

local function play ()
  local folder, name, block = arg[2], arg[3], tonumber (arg[4])
  local warmUp, seconds, timesFile = tonumber (arg[5]), tonumber (arg[6]), arg[7]
  backend:set_buffer_size (block)

  local before = ARDOUR.LuaAPI.monotonic_time ()
  local session = load_session (folder, name)
  if session == nil then fail ("session not loaded") end
  say ("opened", string.format ("%.3f", (ARDOUR.LuaAPI.monotonic_time () - before) / 1e6))
  say ("block", session:get_block_size (), "rate", session:nominal_sample_rate ())
  if session:get_block_size () ~= block then fail ("the engine runs " .. session:get_block_size () .. " samples per cycle") end

  local route = session:route_by_name ("Bench")
  if route:isnil () then fail ("no track Bench") end
  local count = pluginCount (route)
  local probes = { probeMemory (route:nth_plugin (0)), probeMemory (route:nth_plugin (count - 1)),
                   probeMemory (session:master_out ():nth_plugin (0)) }

  session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
  local waited = 0
  while not session:transport_rolling () do
    if waited > 10000 then fail ("the transport does not roll") end
    ARDOUR.LuaAPI.usleep (10000)
    waited = waited + 10
  end
  ARDOUR.LuaAPI.usleep (math.floor (warmUp * 1e6))

  local first = {}
  for i, probe in ipairs (probes) do first[i] = probe:atomic_get_int (0) end
  for i = 1, count - 2 do route:nth_plugin (i):to_insert ():clear_stats () end
  ARDOUR.LuaAPI.usleep (math.floor (seconds * 1e6))
  local last = {}
  for i, probe in ipairs (probes) do last[i] = probe:atomic_get_int (0) end

  -- Ardour's own timing of each insert: its average per cycle, summed.
  local sum = 0
  for i = 1, count - 2 do
    local ok, stats = route:nth_plugin (i):to_insert ():get_stats (0, 0, 0, 0)
    if ok then sum = sum + stats[3] end
  end
  say ("insert-stats-average-sum", string.format ("%.2f", sum))
  say ("rolling", tostring (session:transport_rolling ()))
  session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)

  local file = io.open (timesFile, "w")
  if file == nil then fail ("cannot write " .. timesFile) end
  for i, label in ipairs ({ "start", "inserts-done", "master" }) do
    if last[i] - first[i] >= capacity then fail ("more cycles than the probe keeps") end
    local ring = probes[i]:to_int (1):array ()
    local values = { label }
    for c = first[i], last[i] - 1 do values[#values + 1] = string.format ("%d", ring[c % capacity + 1]) end
    file:write (table.concat (values, " "), "\n")
  end
  file:close ()
  say ("cycles", last[1] - first[1])
  close_session ()
end

if command == "create" then
  create ()
elseif command == "play" then
  play ()
else
  fail ("unknown command " .. tostring (command))
end

say ("done")
quit ()
