-- Drives one headless Ardour session for the workstation tests, run by
-- ardour7-lua with the dummy audio backend. Every result is printed as a line
-- that starts with "harness: ", which the test reads.
--
--   create <folder> <name> <plug-in name> [<index>=<value> ...]
--       a new session with one stereo track "Tone" holding the VST2 plug-in
--       (found by name among the plug-ins Ardour's scanner has indexed), the
--       parameters set (normalised 0 to 1), saved
--   open <folder> <name> [export <folder> <file name>] [<index>=<value> ... save]
--       loads the session, prints the track's plug-ins and parameters, exports
--       the session range of the master bus as a 32-bit float WAV file, then
--       sets parameters and saves when asked
--
-- Exit status 0 only when every step asked for worked.

local exportPreset = "5b0e1f52-7d3c-4a51-9a8e-2f1c6c1d9a01"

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

local function toneTrack (session)
  local route = session:route_by_name ("Tone")
  if route:isnil () then fail ("no track Tone") end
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
  local i = 0
  while true do
    local processor = route:nth_plugin (i)
    if processor:isnil () then break end
    local insert = processor:to_insert ()
    local plugin = insert:plugin (0)
    say ("plugin", i, "instances=" .. insert:get_count (), "id=" .. plugin:unique_id (), "name=" .. plugin:name ())
    for p = 0, plugin:parameter_count () - 1 do
      local value = ARDOUR.LuaAPI.get_processor_param (processor, p, true)
      say ("parameter", i, p, string.format ("%.6f", value))
    end
    i = i + 1
  end
  say ("plugins", i)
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
  local folder, name, pluginName = arg[2], arg[3], arg[4]
  local settings = {}
  for i = 5, #arg do
    local index, value = parseSetting (arg[i])
    if index == nil then fail ("bad setting " .. arg[i]) end
    settings[#settings + 1] = { index, value }
  end

  local session = create_session (folder, name, 48000)
  if session == nil then fail ("session not created") end

  local tracks = session:new_audio_track (2, 2, nil, 1, "Tone", ARDOUR.PresentationInfo.max_order,
                                          ARDOUR.TrackMode.Normal, true)
  if tracks:size () ~= 1 then fail ("track not created") end
  local route = tracks:front ()

  local plugin = ARDOUR.LuaAPI.new_plugin (session, pluginName, ARDOUR.PluginType.LXVST, "")
  if plugin:isnil () then fail ("no VST plug-in called " .. pluginName) end
  if route:add_processor_by_index (plugin, 0, nil, true) ~= 0 then fail ("plug-in not inserted") end

  setParameters (plugin, settings)
  describePlugins (route)
  saveSession (session)
  close_session ()
end

local function open ()
  local folder, name = arg[2], arg[3]
  local session = load_session (folder, name)
  if session == nil then fail ("session not loaded") end

  -- Ardour needs a moment after loading before an export renders reliably.
  ARDOUR.LuaAPI.usleep (1000000)

  local route = toneTrack (session)
  describePlugins (route)

  local i = 4
  local settings = {}
  while i <= #arg do
    if arg[i] == "export" then
      local export = session:simple_export ()
      export:set_name (arg[i + 2])
      if not export:set_preset (exportPreset) then fail ("export preset not found") end
      export:set_folder (arg[i + 1])
      if not export:run_export () then fail ("export") end
      say ("exported")
      i = i + 3
    elseif arg[i] == "save" then
      setParameters (route:nth_plugin (0), settings)
      settings = {}
      saveSession (session)
      i = i + 1
    else
      local index, value = parseSetting (arg[i])
      if index == nil then fail ("bad argument " .. arg[i]) end
      settings[#settings + 1] = { index, value }
      i = i + 1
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
