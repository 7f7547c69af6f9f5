import { createRoot } from 'react-dom/client';
import '@xyflow/react/dist/style.css';
import './style.css';
import { App } from './app';

createRoot(document.getElementById('app')!).render(<App />);
