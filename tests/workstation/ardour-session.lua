-- Drives one headless Ardour session for the workstation tests, run by
-- ardour7-lua with the dummy audio backend. Every result is printed as a line
-- that starts with "harness: ", which the test reads.
--
--   create <folder> <name> track <track name> <plug-in name> [<index>=<value> ...] [track ...]
--       a new session with stereo tracks, each holding one VST2 plug-in
--       (found by name among the plug-ins Ardour's scanner has indexed) with
--       the parameters set (normalised 0 to 1), saved. The master bus gets two
--       channels per track (the test wires track n, from 0, to its channels
--       2n and 2n + 1 alone in the session file, so that one export holds
--       every track apart).
--   open <folder> <name> [export <folder> <file name>] [set <track> <index>=<value> ... save]
--       loads the session, prints every track's plug-ins and parameters,
--       exports the session range of the master bus as a 32-bit float WAV
--       file (printing before and after it the latency each track's plug-in
--       reports and the one Ardour compensates the track for), then sets
--       parameters of the tracks' first plug-ins and saves when asked
--
-- Exit status 0 only when every step asked for worked.

local exportPreset = "5b0e1f52-7d3c-4a51-9a8e-2f1c6c1d9a01"

-- Every line is flushed at once: a test watches for "exporting" while the
-- export runs.
io.stdout:setvbuf ("line")

local function say (...)
  print ("harness: " .. table.concat ({ ... }, " "))
end

local function fail (message)
  say ("failed", message)
  error (message)
end

local function parseSetting (text)
  local index, value = string.match (text, "^(%d+)=([%d%.eE%-]+)$")
  if index == nil then return nil end
  return tonumber (index), tonumber (value)
end

local function trackNamed (session, name)
  local route = session:route_by_name (name)
  if route:isnil () then fail ("no track " .. name) end
  return route
end

local function setParameters (plugin, settings)
  for _, setting in ipairs (settings) do
    if not ARDOUR.LuaAPI.set_processor_param (plugin, setting[1], setting[2]) then
      fail ("parameter " .. setting[1] .. " could not be set")
    end
    say ("set", setting[1], string.format ("%.6f", setting[2]))
  end
end

local function describePlugins (route)
  local track = route:name ()
  local i = 0
  while true do
    local processor = route:nth_plugin (i)
    if processor:isnil () then break end
    local insert = processor:to_insert ()
    local plugin = insert:plugin (0)
    say ("plugin", track, i, "instances=" .. insert:get_count (), "id=" .. plugin:unique_id (), "name=" .. plugin:name ())
    for p = 0, plugin:parameter_count () - 1 do
      local value = ARDOUR.LuaAPI.get_processor_param (processor, p, true)
      say ("parameter", track, i, p, string.format ("%.6f", value))
    end
    i = i + 1
  end
  say ("plugins", track, i)
end

-- What Ardour's compensation holds for each track: the latency its first
-- plug-in reports now and the latency Ardour last computed for the track.
local function describeLatencies (session, when)
  for route in session:get_routes ():iter () do
    if not route:to_track ():isnil () then
      local processor = route:nth_plugin (0)
      local reported = -1
      if not processor:isnil () then reported = processor:signal_latency () end
      say ("latency", when, "reported=" .. reported, "route=" .. route:signal_latency (), route:name ())
    end
  end
end

local function describeTracks (session)
  for route in session:get_routes ():iter () do
    if not route:to_track ():isnil () then describePlugins (route) end
  end
end

local function saveSession (session)
  if session:save_state ("", false, false, false, false, false) ~= 0 then fail ("save") end
  say ("saved")
end

local command = arg[1]

-- Ardour 7.3 frees a finished export's format descriptions twice when Lua
-- collects the export object (a heap fault in ExportFormatBase's destructor,
-- about one run in three); with the collector stopped, the objects live until
-- the process ends.
collectgarbage ("stop")

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
if backend:isnil () then fail ("no dummy backend") end

-- A fixed block size, so that a rendering can be compared with one made
-- outside Ardour in blocks of the same size.
backend:set_buffer_size (512)

local function create ()
  local folder, name = arg[2], arg[3]
  local wanted = {}
  local i = 4
  while i <= #arg do
    if arg[i] ~= "track" or arg[i + 2] == nil then fail ("bad argument " .. arg[i]) end
    local track = { name = arg[i + 1], plugin = arg[i + 2], settings = {} }
    i = i + 3
    while i <= #arg and arg[i] ~= "track" do
      local index, value = parseSetting (arg[i])
      if index == nil then fail ("bad setting " .. arg[i]) end
      track.settings[#track.settings + 1] = { index, value }
      i = i + 1
    end
    wanted[#wanted + 1] = track
  end
  if #wanted == 0 then fail ("no track asked for") end

  local session = create_session (folder, name, 48000)
  if session == nil then fail ("session not created") end

  -- Every track is made while the master bus has two inputs: a track made
  -- later would get as many outputs as the master has inputs, and a panner
  -- that mixes its two channels over them.
  local routes = {}
  for n, track in ipairs (wanted) do
    local tracks = session:new_audio_track (2, 2, nil, 1, track.name, ARDOUR.PresentationInfo.max_order,
                                            ARDOUR.TrackMode.Normal, true)
    if tracks:size () ~= 1 then fail ("track " .. track.name .. " not created") end
    routes[n] = tracks:front ()
    if routes[n]:name () ~= track.name then fail ("Ardour named the track " .. routes[n]:name ()) end
    if routes[n]:n_outputs ():n_audio () ~= 2 then fail ("track " .. track.name .. " has not two outputs") end
  end

  local master = session:master_out ()
  local audio = ARDOUR.DataType ("audio")
  -- The master's outputs follow its inputs.
  while master:input ():n_ports ():n_audio () < 2 * #wanted do
    if master:input ():add_port ("", nil, audio) ~= 0 then fail ("master bus input not added") end
  end
  if master:output ():n_ports ():n_audio () ~= 2 * #wanted then fail ("master bus outputs not added") end

  for n, track in ipairs (wanted) do
    -- Ardour wires each new track to the master's first two inputs on a
    -- thread of its own; the test rewires them in the saved session file.
    local route = routes[n]

    local plugin = ARDOUR.LuaAPI.new_plugin (session, track.plugin, ARDOUR.PluginType.LXVST, "")
    if plugin:isnil () then fail ("no VST plug-in called " .. track.plugin) end
    if route:add_processor_by_index (plugin, 0, nil, true) ~= 0 then fail ("plug-in not inserted") end

    setParameters (plugin, track.settings)
    describePlugins (route)
  end

  saveSession (session)
  close_session ()
end

local function open ()
  local folder, name = arg[2], arg[3]
  local session = load_session (folder, name)
  if session == nil then fail ("session not loaded") end

  -- Ardour needs a moment after loading before an export renders reliably.
  ARDOUR.LuaAPI.usleep (1000000)

  describeTracks (session)

  local i = 4
  local settings = {}
  while i <= #arg do
    if arg[i] == "export" then
      local export = session:simple_export ()
      export:set_name (arg[i + 2])
      if not export:set_preset (exportPreset) then fail ("export preset not found") end
      export:set_folder (arg[i + 1])
      describeLatencies (session, "before")
      say ("exporting")
      if not export:run_export () then fail ("export") end
      say ("exported")
      describeLatencies (session, "after")
      i = i + 3
    elseif arg[i] == "set" then
      local index, value = parseSetting (arg[i + 2] or "")
      if index == nil then fail ("bad setting " .. tostring (arg[i + 2])) end
      settings[#settings + 1] = { trackNamed (session, arg[i + 1]), index, value }
      i = i + 3
    elseif arg[i] == "save" then
      for _, setting in ipairs (settings) do
        setParameters (setting[1]:nth_plugin (0), { { setting[2], setting[3] } })
      end
      settings = {}
      saveSession (session)
      i = i + 1
    else
      fail ("bad argument " .. arg[i])
    end
  end

  close_session ()
end

if command == "create" then
  create ()
elseif command == "open" then
  open ()
else
  fail ("unknown command " .. tostring (command))
end

say ("done")
quit ()
